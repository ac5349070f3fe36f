#include "utf8.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// ---- the exact checks, one sequence at a time ------------------------------

struct Lead {
    std::size_t length;           // 0: cannot begin a sequence
    unsigned char second_lo, second_hi;
};

// The second byte's range depends on the lead: this is what excludes
// overlong forms, surrogates and values above U+10FFFF.
constexpr Lead classify_lead(unsigned char b) {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

constexpr std::array<Lead, 256> leads = [] {
    std::array<Lead, 256> t{};
    for (unsigned b = 0; b < 256; ++b) t[b] = classify_lead(static_cast<unsigned char>(b));
    return t;
}();

inline const Lead& classify(unsigned char b) { return leads[b]; }

// Bytes of the sequence at `p` that are in place: its full length when the
// sequence is well formed, otherwise the length of its ill-formed subpart
// with `*valid` false.
inline std::size_t check_sequence(const unsigned char* p, std::size_t n, bool* valid) {
    const Lead& lead = classify(p[0]);
    *valid = false;
    if (lead.length == 0) return 1;
    for (std::size_t i = 1; i < lead.length; ++i) {
        if (i >= n) return i;
        unsigned char lo = i == 1 ? lead.second_lo : 0x80;
        unsigned char hi = i == 1 ? lead.second_hi : 0xBF;
        if (p[i] < lo || p[i] > hi) return i;
    }
    *valid = true;
    return lead.length;
}

// From `i`, a sequence boundary with only well-formed text before it, to the
// end of the valid prefix.
std::size_t exact_prefix(const unsigned char* p, std::size_t i, std::size_t n) {
    while (i < n) {
        bool valid;
        std::size_t len = check_sequence(p + i, n - i, &valid);
        if (!valid) break;
        i += len;
    }
    return i;
}

// ---- the same rules as a table, one byte at a time -------------------------

// A state of the decoder is where it is within a sequence. Each is kept as a
// multiple of 6, and the row of a byte holds, 6 bits per state, the state
// that the byte leads to: one shift per byte, with no branch, is a step. Only
// the low 6 bits of a state count; the bits above are left over from the row.
enum State : unsigned {
    accept = 0,   // between sequences
    reject = 6,   // an ill-formed subpart was found; it stays
    tail1 = 12,   // one continuation byte still to come
    tail2 = 18,
    tail3 = 24,
    after_e0 = 30,  // the second byte's range is narrower after these leads
    after_ed = 36,
    after_f0 = 42,
    after_f4 = 48,
};

constexpr State next_state(State from, unsigned b) {
    auto within = [b](unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    switch (from) {
        case accept:
            if (b < 0x80) return accept;
            if (within(0xC2, 0xDF)) return tail1;
            if (b == 0xE0) return after_e0;
            if (b == 0xED) return after_ed;
            if (within(0xE1, 0xEF)) return tail2;
            if (b == 0xF0) return after_f0;
            if (b == 0xF4) return after_f4;
            if (within(0xF1, 0xF3)) return tail3;
            return reject;
        case tail1: return within(0x80, 0xBF) ? accept : reject;
        case tail2: return within(0x80, 0xBF) ? tail1 : reject;
        case tail3: return within(0x80, 0xBF) ? tail2 : reject;
        case after_e0: return within(0xA0, 0xBF) ? tail1 : reject;
        case after_ed: return within(0x80, 0x9F) ? tail1 : reject;
        case after_f0: return within(0x90, 0xBF) ? tail2 : reject;
        case after_f4: return within(0x80, 0x8F) ? tail2 : reject;
        case reject: return reject;
    }
    return reject;
}

constexpr std::array<std::uint64_t, 256> make_rows() {
    constexpr State states[] = {accept, reject, tail1, tail2, tail3, after_e0, after_ed, after_f0, after_f4};
    std::array<std::uint64_t, 256> rows{};
    for (unsigned b = 0; b < 256; ++b)
        for (State s : states) rows[b] |= std::uint64_t{next_state(s, b)} << s;
    return rows;
}

constexpr std::array<std::uint64_t, 256> rows = make_rows();

inline std::uint64_t step(std::uint64_t state, unsigned char b) { return rows[b] >> (state & 63); }

inline bool at(std::uint64_t state, State s) { return (state & 63) == s; }

// The lead of the sequence that is open at `i` in state `s`: the decoder
// took the bytes since it, continuation bytes only, so it is the first byte
// before `i` that is not one.
std::size_t open_sequence_start(const unsigned char* p, std::size_t i, std::uint64_t s) {
    if (at(s, accept)) return i;
    while ((p[i - 1] & 0xC0) == 0x80) --i;
    return i - 1;
}

// ---- runs of ASCII ---------------------------------------------------------

constexpr std::size_t block = 16;

// One bit for each of the `block` bytes at `p`, set where the byte is not ASCII.
inline unsigned high_bits(const unsigned char* p) {
#if defined(__SSE2__)
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
#else
    unsigned bits = 0;
    for (unsigned k = 0; k < block; ++k) bits |= unsigned{p[k] >> 7} << k;
    return bits;
#endif
}

// Copies the `block` bytes at `from` to `to`, in one go where the machine can.
inline void copy_block(char* to, const unsigned char* from) {
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
#else
    std::memcpy(to, from, block);
#endif
}

void put_replacement(char* out, std::size_t* o) {
    std::memcpy(out + *o, replacement_character.data(), replacement_character.size());
    *o += replacement_character.size();
}

}  // namespace

#if defined(__x86_64__)
namespace {

// ---- 32 bytes at a time, where the machine has AVX2 -------------------------

// Each byte is classified with the byte before it, by nibble lookups whose
// results are ANDed: a bit that survives names the error that the pair
// shows. What a pair cannot show (a third or fourth byte that is missing, or
// one too many) comes from comparing where continuation bytes must be with
// where they are. The method is Keiser and Lemire's.
constexpr std::size_t width = 32;  // bytes in an AVX2 register

enum : unsigned char {
    too_short = 1 << 0,  // a lead or ASCII where a continuation must be
    too_long = 1 << 1,   // a continuation after ASCII
    overlong_3 = 1 << 2,
    too_large = 1 << 3,
    surrogate = 1 << 4,
    overlong_2 = 1 << 5,
    too_large_1000 = 1 << 6,
    overlong_4 = 1 << 6,
    two_conts = 1 << 7,  // a continuation after a continuation: right for a third or fourth byte only
    carry = too_short | too_long | two_conts,
};

__attribute__((target("avx2"))) inline __m256i table(const unsigned char (&t)[16]) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

// `input` moved on by `k` bytes, with the last bytes of `prev` coming in.
template <int k>
__attribute__((target("avx2"))) inline __m256i before(__m256i input, __m256i prev) {
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - k);
}

__attribute__((target("avx2"))) inline __m256i high_nibbles(__m256i v) {
    return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

__attribute__((target("avx2"))) __m256i block_errors(__m256i input, __m256i prev) {
    static constexpr unsigned char first_high[16] = {
        too_long, too_long, too_long, too_long, too_long, too_long, too_long, too_long,
        two_conts, two_conts, two_conts, two_conts,
        too_short | overlong_2, too_short, too_short | overlong_3 | surrogate,
        too_short | too_large | too_large_1000 | overlong_4};
    static constexpr unsigned char large = carry | too_large | too_large_1000;
    static constexpr unsigned char first_low[16] = {
        carry | overlong_3 | overlong_2 | overlong_4, carry | overlong_2, carry, carry,
        carry | too_large, large, large, large, large, large, large, large, large,
        large | surrogate, large, large};
    static constexpr unsigned char cont = too_long | overlong_2 | two_conts;
    static constexpr unsigned char second_high[16] = {
        too_short, too_short, too_short, too_short, too_short, too_short, too_short, too_short,
        cont | overlong_3 | too_large_1000 | overlong_4, cont | overlong_3 | too_large,
        cont | surrogate | too_large, cont | surrogate | too_large,
        too_short, too_short, too_short, too_short};
    __m256i prev1 = before<1>(input, prev);
    __m256i pair = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(table(first_high), high_nibbles(prev1)),
                         _mm256_shuffle_epi8(table(first_low), _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)))),
        _mm256_shuffle_epi8(table(second_high), high_nibbles(input)));
    // A byte two after a lead of E0 or more, or three after one of F0 or more,
    // must be a continuation: saturating subtraction leaves the top bit set
    // for exactly those leads.
    __m256i third = _mm256_subs_epu8(before<2>(input, prev), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    __m256i fourth = _mm256_subs_epu8(before<3>(input, prev), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    __m256i must_continue = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    return _mm256_xor_si256(must_continue, pair);
}

// The length of the run of whole blocks at `p` with no error in them. A
// sequence may still be open at its end, to be finished or found cut short
// by the bytes after it.
__attribute__((target("avx2"))) std::size_t clean_blocks(const unsigned char* p, std::size_t n) {
    __m256i prev = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; n - i >= width; i += width) {
        __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        __m256i errors = block_errors(input, prev);
        if (!_mm256_testz_si256(errors, errors)) break;
        prev = input;
    }
    return i;
}

// A sequence boundary at most three bytes before `i`, where the blocks
// before `i` were found clean: that check could not see what follows the
// last lead, nor tell a lead that nothing may follow from one cut short.
std::size_t start_of_open_sequence(const unsigned char* p, std::size_t i) {
    for (std::size_t back = 1; back <= 3 && back <= i; ++back) {
        unsigned char b = p[i - back];
        if ((b & 0xC0) == 0x80) continue;
        return b < 0x80 ? i : i - back;
    }
    return i;
}

// Asked on first use, not at start: on a virtual machine each question
// costs a trip to the hypervisor, and most requests check no long text.
// The system must also save the registers that AVX2 uses.
__attribute__((target("xsave"))) bool avx2_usable() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
    if ((_xgetbv(0) & 6) != 6) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
}

bool have_avx2() {
    static const bool usable = avx2_usable();
    return usable;
}

}  // namespace
#endif

// Where the machine has AVX2, whole blocks of 32 bytes are checked at once.
// Otherwise blocks of ASCII are skipped whole and other blocks go through
// the table. Only a block with an error in it, or the last few bytes, are
// looked at again sequence by sequence to find where the valid prefix ends.
std::size_t utf8_valid_prefix(std::string_view bytes) {
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
#if defined(__x86_64__)
    if (n >= width && have_avx2()) return exact_prefix(p, start_of_open_sequence(p, clean_blocks(p, n)), n);
#endif
    std::uint64_t s = accept;
    while (n - i >= block) {
        if (at(s, accept) && high_bits(p + i) == 0) {
            i += block;
            continue;
        }
        std::uint64_t before = s;
#pragma GCC unroll 16
        for (std::size_t k = 0; k < block; ++k) s = step(s, p[i + k]);
        if (at(s, reject)) return exact_prefix(p, open_sequence_start(p, i, before), n);
        i += block;
    }
    return exact_prefix(p, open_sequence_start(p, i, s), n);
}

std::size_t utf8_invalid_subpart(std::string_view bytes) {
    bool valid;
    return check_sequence(reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size(), &valid);
}

namespace {

constexpr std::size_t window = 4 * block;

// One bit for each of the 64 bytes at `p`, set where the byte is not ASCII.
inline std::uint64_t high_bits_64(const unsigned char* p) {
    std::uint64_t bits = 0;
#pragma GCC unroll 4
    for (unsigned k = 0; k < window / block; ++k) bits |= std::uint64_t{high_bits(p + k * block)} << (k * block);
    return bits;
}

inline void copy_window(char* to, const unsigned char* from) {
#pragma GCC unroll 4
    for (unsigned k = 0; k < window / block; ++k) copy_block(to + k * block, from + k * block);
}

// Copies `len` bytes, and up to a block's worth after them.
inline void copy_run(char* to, const unsigned char* from, std::size_t len) {
    for (std::size_t k = 0; k < len; k += block) copy_block(to + k, from + k);
}

// One sequence at `p`, which is not ASCII: copied if it is well-formed, one
// U+FFFD if not. `*cut`: it is cut short by the end of the `n` bytes, which
// the caller may keep for later.
inline std::size_t take_sequence(const unsigned char* p, std::size_t n, char* out, std::size_t* o, bool* cut) {
    bool valid;
    std::size_t len = check_sequence(p, n, &valid);
    *cut = !valid && len == n && classify(p[0]).length > len;
    if (valid) {
        std::memcpy(out + *o, p, len);
        *o += len;
    } else if (!*cut) {
        put_replacement(out, o);
    }
    return len;
}

}  // namespace

// Text is taken 64 bytes at a time. The bits of the window's bytes that are
// not ASCII lead from one sequence to the next: the ASCII before each is
// copied a block at a time, and each is kept or replaced, four bytes at
// once. A window is taken only while 192 bytes of input are left: each byte
// taken so far has given at most three, so every copy stays within the
// input and the room of 3 * bytes.size(), and no sequence in a window can be
// cut short by the end. Near the end, a byte at a time.
std::size_t decode_utf8_lossy_into(std::string_view bytes, bool more, char* out, std::size_t* written) {
    static constexpr unsigned char replacement[4] = {0xEF, 0xBF, 0xBD, 0};
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0, o = 0;
    while (n - i >= 3 * window) {
        std::size_t end = i + window;
        std::uint64_t high = high_bits_64(p + i);  // bit 0 stands for the byte at i
        if (high == 0) {
            copy_window(out + o, p + i);
            i = end;
            o += window;
            continue;
        }
        while (high != 0) {
            unsigned ascii = static_cast<unsigned>(__builtin_ctzll(high));
            copy_run(out + o, p + i, ascii);
            i += ascii;
            o += ascii;
            bool valid;
            std::size_t len = check_sequence(p + i, n - i, &valid);
            std::memcpy(out + o, valid ? p + i : replacement, 4);
            o += valid ? len : replacement_character.size();
            i += len;
            high = ascii + len < window ? high >> (ascii + len) : 0;
        }
        if (i < end) {  // ASCII to the end of the window
            copy_run(out + o, p + i, end - i);
            o += end - i;
            i = end;
        }
    }
    bool cut;
    while (i < n) {
        if (p[i] < 0x80) {
            out[o++] = static_cast<char>(p[i++]);
            continue;
        }
        std::size_t len = take_sequence(p + i, n - i, out, &o, &cut);
        if (cut && more) break;
        if (cut) put_replacement(out, &o);
        i += len;
    }
    *written = o;
    return i;
}

namespace {

void append_escaped(std::string* text, unsigned char b) {
    static constexpr char hex[] = "0123456789ABCDEF";
    *text += "\\x";
    *text += hex[b >> 4];
    *text += hex[b & 0xF];
}

// Quotes, backslashes and control characters are escaped too, so that the
// text stays on one line of a report and cannot steer a terminal.
void append_shown(std::string* text, std::string_view run) {
    for (char c : run) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || c == '"' || c == '\\')
            append_escaped(text, b);
        else
            *text += c;
    }
}

}  // namespace

std::string escape_invalid_utf8(std::string_view bytes) {
    std::string text;
    while (!bytes.empty()) {
        std::size_t valid = utf8_valid_prefix(bytes);
        append_shown(&text, bytes.substr(0, valid));
        bytes.remove_prefix(valid);
        if (bytes.empty()) break;
        std::size_t bad = utf8_invalid_subpart(bytes);
        for (unsigned char b : bytes.substr(0, bad)) append_escaped(&text, b);
        bytes.remove_prefix(bad);
    }
    return text;
}
