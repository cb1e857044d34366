#include "util/automation.hpp"

#include <algorithm>
#include <limits>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "util/codec_kernels.hpp"
#include "util/utf8.hpp"

namespace tarvik {

BStr standardDescription(int32_t number) {
    switch (number) {
    case errnum::kInvalidArgument: return u"Invalid procedure call or argument";
    case errnum::kOverflow: return u"Overflow";
    case errnum::kSubscript: return u"Subscript out of range";
    case errnum::kTypeMismatch: return u"Type mismatch";
    case errnum::kInvalidNull: return u"Invalid use of Null";
    default: return {};
    }
}

AutomationError::AutomationError(int32_t number)
    : AutomationError(number, standardDescription(number)) {}

AutomationError::AutomationError(int32_t number, BStr description)
    : number_(number), description_(std::move(description)), hasSource_(false),
      what_(toUtf8(description_)) {}

AutomationError::AutomationError(int32_t number, BStr source, BStr description)
    : number_(number), source_(std::move(source)), description_(std::move(description)),
      hasSource_(true), what_(toUtf8(description_)) {}

void throwError(int32_t number) { throw AutomationError(number); }
void throwError(int32_t number, BStr description) {
    throw AutomationError(number, std::move(description));
}

int16_t narrow16(int64_t value) {
    if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max())
        throwError(errnum::kOverflow);
    return static_cast<int16_t>(value);
}

int16_t mul16(int16_t a, int16_t b) { return narrow16(int64_t{a} * int64_t{b}); }
int16_t add16(int16_t a, int16_t b) { return narrow16(int64_t{a} + int64_t{b}); }

int32_t narrow32(int64_t value) {
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        throwError(errnum::kOverflow);
    return static_cast<int32_t>(value);
}

namespace {

// The conversions below fill a buffer of this many units at a time and append
// it whole, so that a long text is neither zero-filled first nor grown one
// character at a time.
constexpr size_t kChunk = 4096;

// Reads the UTF-8 sequence at p[i] into o (one or two units; U+FFFD for an
// invalid one, which then takes one byte); returns the units written.
inline size_t decodeOne(const char* p, size_t n, size_t& i, char16_t* o) {
    const utf8::Sequence s = utf8::decode(p + i, n - i);
    if (s.length == 0) {
        o[0] = u'\uFFFD';
        ++i;
        return 1;
    }
    i += s.length;
    return utf8::toUtf16(s.codePoint, o);
}

}  // namespace

void appendUtf8(std::string& out, BStrView text) {
    utf8::appendFromUtf16(out, text.data(), text.size(), false, [](char16_t c, char* to) {
        *to = static_cast<char>(c);
        return size_t{1};
    });
}

std::string toUtf8(BStrView text) {
    std::string out;
    appendUtf8(out, text);
    return out;
}

namespace {

void appendFromUtf8(BStr& out, std::string_view text) {
    const char* p = text.data();
    const size_t n = text.size();
    char16_t buf[kChunk + 8];
    size_t i = 0;
    while (i < n) {
        size_t nb = 0;
        while (i < n && nb < kChunk) {
            const size_t run = kernels::widenAscii(text.data() + i, std::min(n - i, kChunk - nb), buf + nb);
            nb += run;
            i += run;
            for (const size_t stop = std::min(n, i + 16); i < stop && nb < kChunk;) nb += decodeOne(p, n, i, buf + nb);
        }
        out.append(buf, nb);
    }
}

}  // namespace

BStr fromUtf8(std::string_view text) {
    BStr out;
    out.reserve(text.size());  // exact for ASCII, more than enough for the rest
    appendFromUtf8(out, text);
    return out;
}

BStr fromUtf8Consuming(char* text, size_t n) {
    BStr out;
    out.reserve(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // A long result in huge pages where the system offers them: thousands
    // of page faults fewer on its first writing.
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    if (n * sizeof(char16_t) >= 4 * kHuge) {
        const uintptr_t from = (reinterpret_cast<uintptr_t>(out.data()) + kHuge - 1) & ~(kHuge - 1);
        const uintptr_t to = (reinterpret_cast<uintptr_t>(out.data()) + n * sizeof(char16_t)) & ~(kHuge - 1);
        if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
#endif
    constexpr size_t kSlice = size_t{1} << 20;
#if defined(__linux__) && defined(MADV_DONTNEED)
    const long page = ::sysconf(_SC_PAGESIZE);
    const uintptr_t pageSize = page > 0 ? static_cast<uintptr_t>(page) : 4096;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(text) + pageSize - 1) & ~(pageSize - 1);
    uintptr_t released = first;
#endif
    for (size_t at = 0; at < n;) {
        // A slice ends before a sequence, never inside one.
        size_t end = at + utf8::cutPoint(std::string_view(text + at, n - at), kSlice);
        if (end == at) end = std::min(n, at + kSlice);
        appendFromUtf8(out, std::string_view(text + at, end - at));
        at = end;
#if defined(__linux__) && defined(MADV_DONTNEED)
        // The pages read so far, whole ones only, go back to the system, up
        // to a sixteenth of the text: enough to keep the text and its UTF-16
        // form from standing whole side by side, while the allocator, which
        // gives the same memory to the next reply, faults in few pages anew.
        const uintptr_t upTo = std::min((reinterpret_cast<uintptr_t>(text) + at) & ~(pageSize - 1),
                                        (reinterpret_cast<uintptr_t>(text) + n / 16) & ~(pageSize - 1));
        if (upTo > released) {
            ::madvise(reinterpret_cast<void*>(released), upTo - released, MADV_DONTNEED);
            released = upTo;
        }
#endif
    }
    return out;
}

}  // namespace tarvik
