// What a request cannot do without, looked at before its first step: the
// parts of the layout whose absence its tools would otherwise meet half-way
// (useradd without the group ht, edquota without the quota prototype, chown
// without twins). check has a line for each, and a request that stops on
// one says it in that line's words.
#pragma once

#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "host/layout.hpp"

enum class Status { ok, warn, fail };

// What a look at one item found.
struct Finding {
    Status status = Status::ok;
    std::string problem;             // on an ok line, a note
    std::optional<std::string> fix;  // nullopt: the item's own advice
};

Finding fail(std::string problem, std::optional<std::string> fix = std::nullopt);
Finding warn(std::string problem, std::optional<std::string> fix = std::nullopt);
Finding ok(std::string note = "");

// "missing" for a path that is not there, else the error.
std::string absence(int error);

// `path`, links followed, is there and of `type`: S_IFDIR or S_IFREG.
Finding is_there_as(const std::string& path, mode_t type);

// ITEM[: PROBLEM[; fix: WHAT TO DO]] on one line, whatever bytes a path or
// a tool's message brought in: the item is the kind and the subject, the
// fix the finding's or the item's own (with ", or run prepare-host" where
// dist/prepare-host mends it too).
std::string line_text(std::string_view kind, std::string_view subject, const Finding& finding,
                      std::string_view fix, bool prepare_host_fixes);

Finding group_is_there(std::string_view name);
Finding account_is_there(std::string_view name);
Finding account_with_own_group(std::string_view name);
Finding skeleton_holds_ht(std::string_view path);

// An item of the layout as check's line for it names it, with the look
// that judges it and what to do when it fails.
struct Need {
    std::string_view kind, subject;
    Finding (*probe)(std::string_view subject);
    std::string_view fix;
    bool prepare_host_fixes;
};

namespace needs {

inline constexpr Need hosting_group = {"group", layout::hosting_group, group_is_there, "groupadd --system ht", true};
// gemini-new-certificate gives its key to twins:twins: without them it
// stops after chmod and leaves a key of root's behind.
inline constexpr Need twins = {
    "account", layout::twins, account_with_own_group,
    "useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin twins", true};
inline constexpr Need panel_account = {
    "account", layout::panel_account, account_is_there,
    "useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin php-valto",
    true};
inline constexpr Need quota_prototype = {
    "account", layout::quota_prototype, account_is_there,
    "useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin valto-quota",
    true};
// useradd copies the skeleton as it is; without ht/ the new home, which
// setup-user gives to root, holds nothing the user may write to.
inline constexpr Need skeleton = {"skeleton", layout::skeleton, skeleton_holds_ht,
                                  "install -d -o root -g root -m 755 /usr/local/share/valto/skel/ht", true};

}  // namespace needs

// The first of `items` that fails is a fatal stop at `where`, with the
// text of its line in check.
void require(std::initializer_list<const Need*> items, std::source_location where = std::source_location::current());
