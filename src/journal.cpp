#include "journal.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "output.hpp"
#include "system.hpp"

namespace {

constexpr char journal_socket[] = "/run/systemd/journal/socket";

struct Request {
    bool started = false;
    Fd socket;
    std::string subcommand, caller, caller_uid;
    std::vector<JournalField> fields;
};

Request request;

// The native protocol's two forms: KEY=VALUE on a line, or, for a value
// with a line feed in it, KEY on a line, the value's length as 64 bits in
// little-endian order and the value, so that no value can end its field
// and forge another.
void add_field(std::string* record, std::string_view key, std::string_view value) {
    record->append(key);
    if (value.find('\n') == std::string_view::npos) {
        record->append("=").append(value).append("\n");
        return;
    }
    record->append("\n");
    std::uint64_t size = value.size();
    for (int i = 0; i < 8; ++i) record->push_back(static_cast<char>((size >> (8 * i)) & 0xff));
    record->append(value).append("\n");
}

// One readable line: control characters shown as \xNN, long values cut.
std::string readable(std::string_view text) {
    constexpr std::size_t longest = 256;
    std::string line;
    for (char c : text.substr(0, longest)) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            line += c;
            continue;
        }
        static const char hex[] = "0123456789abcdef";
        line.append("\\x").append(1, hex[byte >> 4]).append(1, hex[byte & 15]);
    }
    if (text.size() > longest) line += "...";
    return line;
}

const char* outcome_word(Outcome outcome) {
    switch (outcome) {
        case Outcome::started: return "started";
        case Outcome::done: return "done";
        case Outcome::refused: return "refused";
        case Outcome::stopped: return "stopped";
    }
    return "stopped";
}

const char* priority(Outcome outcome) {
    return outcome == Outcome::refused ? "5" : outcome == Outcome::stopped ? "3" : "6";
}

// A record too large for one datagram goes in a sealed memfd, as the
// protocol allows.
void send_through_memfd(int socket, const sockaddr_un& to, const std::string& record) {
    Fd file(memfd_create("valtoadm-journal", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (file.fd < 0 || write_all(file.fd, record) != 0 ||
        fcntl(file.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) < 0)
        return;
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_un*>(&to);
    message.msg_namelen = sizeof to;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &file.fd, sizeof(int));
    sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// A journal that is not there or does not take the record now loses it:
// the request never waits for it.
void send_record(Outcome outcome, std::string_view reason) {
    std::string record;
    // Appended piece by piece: GCC 12 at -O3 takes a concatenation of
    // literals and strings for an overlapping copy.
    std::string message = request.subcommand;
    for (const JournalField& field : request.fields) message.append(" ").append(readable(field.second));
    message.append(" by ").append(readable(request.caller)).append(": ").append(outcome_word(outcome));
    if (!reason.empty()) message.append(": ").append(readable(reason));
    add_field(&record, "MESSAGE", message);
    add_field(&record, "PRIORITY", priority(outcome));
    add_field(&record, "SYSLOG_IDENTIFIER", "valtoadm");
    add_field(&record, "VALTOADM_REQUEST", request.subcommand);
    for (const JournalField& field : request.fields)
        add_field(&record, "VALTOADM_" + std::string(field.first), field.second);
    add_field(&record, "VALTOADM_CALLER", request.caller);
    add_field(&record, "VALTOADM_CALLER_UID", request.caller_uid);
    add_field(&record, "VALTOADM_OUTCOME", outcome_word(outcome));
    if (outcome == Outcome::refused || outcome == Outcome::stopped) add_field(&record, "VALTOADM_REASON", reason);

    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, journal_socket, sizeof journal_socket);
    const auto* address = reinterpret_cast<const sockaddr*>(&to);
    if (sendto(request.socket.fd, record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL, address, sizeof to) >= 0)
        return;
    if (errno == EMSGSIZE || errno == ENOBUFS) send_through_memfd(request.socket.fd, to, record);
}

}  // namespace

// sudo names its caller in both; a request run by root directly has neither.
void journal_request(std::string_view subcommand, std::vector<JournalField> fields) {
    const char* user = std::getenv("SUDO_USER");
    const char* uid = std::getenv("SUDO_UID");
    request.subcommand = subcommand;
    request.fields = std::move(fields);
    request.caller = user && uid ? user : "root";
    request.caller_uid = user && uid ? uid : "0";
    request.socket = Fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    request.started = true;
    if (request.socket.fd >= 0) send_record(Outcome::started, {});
}

void journal_end(Outcome outcome, std::string_view reason) {
    if (!request.started) return;
    request.started = false;
    if (request.socket.fd >= 0) send_record(outcome, reason);
}
