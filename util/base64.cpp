#include "util/base64.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include "util/ansi.hpp"
#include "util/codec_kernels.hpp"
#include "util/huge_pages.hpp"

namespace tarvik::base64 {
namespace {

using kernels::kAlphabet;
constexpr int kAlphabetSize = 64;

// The Base64 tables of one thread, zero-initialised so that a thread's copy
// needs no constructor. An empty EncodeTable entry is 0; a DecodeTable entry
// holds its value plus one, 0 when empty.
struct Tables {
    char16_t encode[kAlphabetSize];
    uint8_t decode[128];
    bool filled;
};

thread_local constinit Tables t_tables{};

// The tables of the calling thread, filled when nothing on this thread has
// filled them yet, so the codec never works from empty tables.
const Tables& tables() {
    Tables& t = t_tables;
    if (!t.filled) fillTables();
    return t;
}

// The value of a DecodeTable entry for the decoder: an empty entry counts as 0.
inline int8_t valueOf(uint8_t entry) { return entry == 0 ? int8_t{0} : static_cast<int8_t>(entry - 1); }

// The characters the decoder drops: the control codes 0 to 31. Every other
// character stays, U+8000 and up included: its code is that of the ANSI code
// page, a single byte, so it never reads as a negative number.
inline bool isDropped(char16_t c) { return c < 32; }

// What the decoder reads for each character below U+0100 under one code page
// and the thread's DecodeTable: the value, or -1 for a code of 128 or more.
// Built once per thread and code page, and again after the tables are filled.
struct DecodeLookup {
    const AnsiCodePage* page;
    uint32_t generation;
    const uint8_t* decode;
    int8_t direct[256];
    bool alphabetSame;  // the alphabet's characters have their standard values
};

thread_local constinit DecodeLookup t_lookup{};

const DecodeLookup& decodeLookup(const AnsiCodePage& cp) {
    DecodeLookup& l = t_lookup;
    const Tables& t = tables();
    const uint32_t generation = ansiCodePageGeneration();
    if (l.page == &cp && l.generation == generation) return l;
    l.generation = generation;
    l.decode = t.decode;
    for (int c = 0; c < 256; ++c) {
        const uint8_t code = cp.toByte(static_cast<char16_t>(c));
        l.direct[c] = code >= 128 ? int8_t{-1} : valueOf(t.decode[code]);
    }
    l.alphabetSame = true;
    for (int v = 0; v < kAlphabetSize; ++v)
        if (l.direct[static_cast<unsigned char>(kAlphabet[v])] != v) l.alphabetSame = false;
    l.page = &cp;
    return l;
}

// The codec's working buffers: small enough for the first-level cache.
constexpr size_t kChunkBytes = 3 * 1024;

// A result of at most `most` units, written by body(room), where room(m)
// gives the place of the next m units. Where the library allows it, they are
// written once, straight into the result, which is never filled first;
// otherwise the result grows by each piece just before it is written.
template <typename Str, typename Body>
Str writeResult(size_t most, Body&& body) {
    using Unit = typename Str::value_type;
    Str out;
#if defined(__cpp_lib_string_resize_and_overwrite)
    // The operation must not throw: a failure is carried out of it.
    std::exception_ptr failure;
    out.resize_and_overwrite(most, [&](Unit* data, size_t) -> size_t {
        adviseHugePages(data, most * sizeof(Unit));
        size_t at = 0;
        try {
            body([&](size_t m) {
                Unit* r = data + at;
                at += m;
                return r;
            });
        } catch (...) {
            failure = std::current_exception();
            return 0;
        }
        return at;
    });
    if (failure) std::rethrow_exception(failure);
#else
    out.reserve(most);
    adviseHugePages(out.data(), most * sizeof(Unit));
    body([&](size_t m) {
        const size_t at = out.size();
        out.resize(at + m);
        return out.data() + at;
    });
#endif
    return out;
}

// The encoder, into UTF-16 text or into ASCII bytes, one per character:
// room(m) gives the place of the next m characters.
template <typename Out, typename Room>
void encodeWith(BStrView plain, Room&& room) {
    const size_t n = plain.size();
    const AnsiCodePage& cp = ansiCodePage();
    // Through the code page a chunk at a time, into a buffer that stays in
    // the first-level cache, then through the alphabet into the result.
    const char16_t* p = plain.data();
    const size_t full = n - n % 3;
    uint8_t bytes[kChunkBytes];
    for (size_t i = 0; i < full;) {
        const size_t m = std::min(kChunkBytes, full - i);
        cp.toBytes(p + i, m, bytes);
        if constexpr (sizeof(Out) == 1)
            kernels::encodeGroupsAscii(bytes, m, room(m / 3 * 4));
        else
            kernels::encodeGroups(bytes, m, room(m / 3 * 4));
        i += m;
    }
    if (full < n) {
        const uint32_t c1 = cp.toByte(p[full]);
        Out* last = room(4);
        last[0] = static_cast<Out>(kAlphabet[c1 >> 2]);
        if (n % 3 == 2) {
            const uint32_t c2 = cp.toByte(p[full + 1]);
            last[1] = static_cast<Out>(kAlphabet[((c1 << 4) & 48) | (c2 >> 4)]);
            last[2] = static_cast<Out>(kAlphabet[(c2 << 2) & 60]);
            last[3] = '=';
        } else {
            last[1] = static_cast<Out>(kAlphabet[(c1 << 4) & 48]);
            last[2] = '=';
            last[3] = '=';
        }
    }
}

template <typename Str>
Str encodeInto(BStrView plain) {
    using Out = typename Str::value_type;
    if (plain.empty()) return {};
    return writeResult<Str>(encodedSize(plain.size()), [&](auto&& room) { encodeWith<Out>(plain, room); });
}

// The decoder's reading of its input: UTF-16 units, or bytes that are ASCII
// characters. In a whole text read as bytes (Fallback), a byte from 0x80
// starts a UTF-8 sequence: the reading gives up on it with NotAscii, and the
// text goes the UTF-16 way instead.
struct NotAscii {};

// In a text read as plain (decodePlainUtf8), a character that is not plain
// XML text: the reading gives up on it with NotPlain.
struct NotPlain {};

// The characters XML text carries as they stand, with nothing to check or
// to unescape: ASCII from the space on but "&" and "<", tab and LF.
inline bool isPlain(char16_t c) { return (c >= 0x20 && c < 0x80 && c != u'&' && c != u'<') || c == u'\t' || c == u'\n'; }

template <bool Plain>
inline void admit(char16_t c) {
    if constexpr (Plain)
        if (!isPlain(c)) throw NotPlain{};
}

}  // namespace

bool isPlainText(char c) { return isPlain(static_cast<unsigned char>(c)); }

namespace {

inline size_t alphabetRun(const char16_t* in, size_t n, uint8_t* out) {
    return kernels::decodeAlphabetRun(in, n, out);
}
inline size_t alphabetRun(const unsigned char* in, size_t n, uint8_t* out) {
    return kernels::decodeAlphabetRunAscii(reinterpret_cast<const char*>(in), n, out);
}

using detail::Group;

// Groups of characters to bytes, under the code page and the thread's tables
// in force when it is made. It hands write(bytes, count) each chunk of
// decoded bytes, to turn into characters where the result is kept.
class GroupReader {
public:
    GroupReader()
        : cp_(ansiCodePage()), look_(decodeLookup(cp_)), vector_(look_.alphabetSame && kernels::vectorised()) {}

    // p[0..end) after what group holds. Plain: every character the vector
    // kernel does not take (the alphabet alone) is admitted one by one.
    template <bool Fallback, bool Plain = false, typename Char, typename Write>
    void read(const Char* p, size_t end, Group& group, Write&& write) const {
        uint8_t bytes[kChunkBytes + 16];
        size_t nb = 0;
        auto flush = [&] {
            write(bytes, nb);
            nb = 0;
        };
        // The four characters are looked up in their order, so that the
        // first one that fails is the one that raises.
        auto emit3 = [&](char16_t c1, char16_t c2, char16_t c3, char16_t c4) {
            const uint32_t d1 = value<Fallback>(c1), d2 = value<Fallback>(c2), d3 = value<Fallback>(c3),
                           d4 = value<Fallback>(c4);
            bytes[nb] = static_cast<uint8_t>((d1 << 2) | (d2 >> 4));
            bytes[nb + 1] = static_cast<uint8_t>(((d2 << 4) & 0xF0) | (d3 >> 2));
            bytes[nb + 2] = static_cast<uint8_t>(((d3 << 6) & 0xC0) | d4);
            nb += 3;
            if (nb >= kChunkBytes) flush();
        };
        // A run of the alphabet alone that starts a group goes through the
        // vector kernel; a block it turns down is taken by the general loop.
        char16_t* g = group.chars;
        int& k = group.count;
        size_t i = 0;
        size_t generalUntil = 0;
        while (i < end) {
            if (k == 0) {
                if (vector_ && i >= generalUntil && end - i >= 16) {
                    if (nb + 16 > kChunkBytes) flush();
                    const size_t want = std::min(end - i, (kChunkBytes - nb) / 12 * 16) / 16 * 16;
                    const size_t used = alphabetRun(p + i, want, bytes + nb);
                    nb += used / 16 * 12;
                    i += used;
                    if (used == want) continue;
                    generalUntil = i + 16;  // the block at i holds something else
                }
                if (end - i >= 4 && !isDropped(p[i]) && !isDropped(p[i + 1]) && !isDropped(p[i + 2]) &&
                    !isDropped(p[i + 3])) {
                    admit<Plain>(p[i]), admit<Plain>(p[i + 1]), admit<Plain>(p[i + 2]), admit<Plain>(p[i + 3]);
                    emit3(p[i], p[i + 1], p[i + 2], p[i + 3]);
                    i += 4;
                    continue;
                }
            }
            const char16_t c = p[i++];
            admit<Plain>(c);
            if (isDropped(c)) continue;
            g[k++] = c;
            if (k == 4) {
                emit3(g[0], g[1], g[2], g[3]);
                k = 0;
            }
        }
        flush();
    }

    // The end of the text: two or three characters left give one or two
    // bytes; a single one is ignored, not even looked up. (A lone byte from
    // 0x80 there stands for one U+FFFD, as ignored; it still goes the UTF-16
    // way, like every byte that is not ASCII.)
    template <bool Fallback, typename Write>
    void finish(Group& group, Write&& write) const {
        const char16_t* g = group.chars;
        const int k = group.count;
        group.count = 0;
        if (Fallback && k == 1 && g[0] >= 0x80) throw NotAscii{};
        if (k < 2) return;
        uint8_t bytes[2];
        const uint32_t d1 = value<Fallback>(g[0]), d2 = value<Fallback>(g[1]);
        bytes[0] = static_cast<uint8_t>((d1 << 2) | (d2 >> 4));
        if (k == 3) {
            const uint32_t d3 = value<Fallback>(g[2]);
            bytes[1] = static_cast<uint8_t>(((d2 << 4) & 0xF0) | (d3 >> 2));
        }
        write(bytes, static_cast<size_t>(k - 1));
    }

private:
    // A character of code 128 or more fails; one below it outside the
    // alphabet counts as 0.
    template <bool Fallback>
    uint32_t value(char16_t c) const {
        int8_t d;
        if (c < 256) {
            if (Fallback && c >= 0x80) throw NotAscii{};
            d = look_.direct[c];
        } else {
            const uint8_t code = cp_.toByte(c);
            d = code >= 128 ? int8_t{-1} : valueOf(look_.decode[code]);
        }
        if (d < 0) throwError(errnum::kSubscript);
        return static_cast<uint32_t>(d);
    }

    const AnsiCodePage& cp_;
    const DecodeLookup& look_;
    bool vector_;
};

// The decoder of a whole text. Plain: every character is admitted, by the
// vector kernel (the alphabet) or one by one, in the same pass.
template <bool Fallback, bool Plain = false, typename Char, typename Write>
void decodeInto(const Char* p, size_t size, Write&& write) {
    // The text ends at its last character that is neither a control character
    // nor "="; the control characters are dropped wherever they stand, and the
    // "=" after that character are the trailing pads.
    size_t end = size;
    while (end > 0 && (isDropped(p[end - 1]) || p[end - 1] == u'=')) admit<Plain>(p[--end]);
    if (end == 0) {
        // Nothing but control characters gives the empty text; "=" alone has
        // no last character to stop at.
        for (size_t i = 0; i < size; ++i)
            if (!isDropped(p[i])) throwError(errnum::kInvalidArgument);
        return;
    }
    const GroupReader reader;
    Group group;
    reader.read<Fallback, Plain>(p, end, group, write);
    reader.finish<Fallback>(group, write);
}

// The result as UTF-16 text of its own: at most three characters for every
// four read, and two for a leftover.
template <bool Fallback, typename Char>
BStr decodeToText(const Char* p, size_t n) {
    const AnsiCodePage& cp = ansiCodePage();
    return writeResult<BStr>(n / 4 * 3 + 2, [&](auto&& room) {
        decodeInto<Fallback>(p, n, [&](const uint8_t* bytes, size_t count) {
            cp.toChars(bytes, count, room(count));
        });
    });
}

// Appends the UTF-16 of a code point.
inline void appendUnits(std::u16string& out, char32_t c) {
    char16_t units[2];
    out.append(units, utf8::toUtf16(c, units));
}

}  // namespace

void fillTables() {
    t_lookup.page = nullptr;
    Tables& t = t_tables;
    for (int v = 0; v < kAlphabetSize; ++v) t.encode[v] = static_cast<char16_t>(kAlphabet[v]);
    for (int v = 0; v < kAlphabetSize; ++v)
        t.decode[ansiCodePage().toByte(t.encode[v]) & 0x7F] = static_cast<uint8_t>(v + 1);
    t.filled = true;
}

char16_t tableCharacter(int v) noexcept { return v >= 0 && v < kAlphabetSize ? t_tables.encode[v] : 0; }

int tableValue(int code) noexcept { return code >= 0 && code < 128 ? t_tables.decode[code] - 1 : -1; }

BStr encode(BStrView plain) { return encodeInto<BStr>(plain); }

std::string encodeAscii(BStrView plain) { return encodeInto<std::string>(plain); }

void appendAscii(BStrView plain, std::string& out) {
    // The string grows by each piece just before it is written, while that
    // piece's room is in the cache: resizing it whole at once would write
    // every byte twice.
    out.reserve(out.size() + encodedSize(plain.size()));
    encodeWith<char>(plain, [&out](size_t m) {
        const size_t at = out.size();
        out.resize(at + m);
        return out.data() + at;
    });
}

BStr decode(BStrView text) { return decodeToText<false>(text.data(), text.size()); }

BStr decode(BStr&& text, size_t from) {
    // Three characters come out of every four read, so the result is written
    // behind the reading, over characters already read.
    if (from > text.size()) from = text.size();
    const AnsiCodePage& cp = ansiCodePage();
    size_t at = 0;
    decodeInto<false>(text.data() + from, text.size() - from, [&](const uint8_t* bytes, size_t n) {
        cp.toChars(bytes, n, text.data() + at);
        at += n;
    });
    text.resize(at);
    return std::move(text);
}

BStr decodeUtf8(std::string_view utf8) {
    // ASCII is read as it stands, each byte a character; anything else as
    // the UTF-16 text it stands for.
    try {
        return decodeToText<true>(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size());
    } catch (const NotAscii&) {
        return decode(fromUtf8(utf8), 0);
    }
}

BStr decodeUtf8(std::string&& utf8, size_t from) {
    // The string is given up whatever the outcome.
    struct Release {
        std::string& s;
        ~Release() { std::string().swap(s); }
    } release{utf8};
    if (from > utf8.size()) from = utf8.size();
    try {
        return decodeToText<true>(reinterpret_cast<const unsigned char*>(utf8.data()) + from, utf8.size() - from);
    } catch (const NotAscii&) {
    }
    // The UTF-16 text takes the place of the bytes, and the result that of
    // the UTF-16 text.
    BStr wide = fromUtf8Consuming(utf8.data() + from, utf8.size() - from);
    std::string().swap(utf8);
    return decode(std::move(wide), 0);
}

void decodeUtf8(std::string&& utf8, size_t from, TextRoom& out) {
    // Emptied whatever the outcome; its room stays for the caller to keep or
    // let go, except where its UTF-16 form takes its place.
    struct Release {
        std::string& s;
        ~Release() { s.clear(); }
    } release{utf8};
    if (from > utf8.size()) from = utf8.size();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8.data()) + from;
    const size_t n = utf8.size() - from;
    try {
        const AnsiCodePage& cp = ansiCodePage();
        out.reserve(n / 4 * 3 + 2);
        decodeInto<true>(p, n, [&](const uint8_t* bytes, size_t count) { cp.toChars(bytes, count, out.extend(count)); });
        out.finish();
        return;
    } catch (const NotAscii&) {
    }
    // What was reserved goes before the UTF-16 text is made.
    out.reserve(0);
    BStr wide = fromUtf8Consuming(utf8.data() + from, n);
    std::string().swap(utf8);
    out.assign(decode(std::move(wide), 0));
}

bool decodePlainUtf8(std::string_view utf8, TextRoom& out) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8.data());
    try {
        const AnsiCodePage& cp = ansiCodePage();
        out.reserve(utf8.size() / 4 * 3 + 2);
        decodeInto<true, true>(p, utf8.size(),
                               [&](const uint8_t* bytes, size_t count) { cp.toChars(bytes, count, out.extend(count)); });
        out.finish();
        return true;
    } catch (const NotAscii&) {
    } catch (const NotPlain&) {
    } catch (const AutomationError&) {
        // The whole decoding raises it, once the text is known to be the text.
    }
    return false;
}

// ---- in blocks

void StreamEncoder::encodeBytes(const uint8_t* p, size_t n, std::string& out) {
    size_t i = 0;
    // Complete a group carried from before.
    if (byteCount_ > 0) {
        while (byteCount_ < 3 && i < n) {
            if (byteCount_ == 2) {
                const uint8_t group[3] = {bytes_[0], bytes_[1], p[i++]};
                const size_t at = out.size();
                out.resize(at + 4);
                kernels::encodeGroupsAscii(group, 3, out.data() + at);
                byteCount_ = 0;
                break;
            }
            bytes_[byteCount_++] = p[i++];
        }
    }
    const size_t full = (n - i) / 3 * 3;
    const size_t at = out.size();
    out.resize(at + full / 3 * 4);
    kernels::encodeGroupsAscii(p + i, full, out.data() + at);
    for (i += full; i < n;) bytes_[byteCount_++] = p[i++];
}

void StreamEncoder::encodeCharacters(std::string& out) {
    scratch_.resize(chars_.size());
    ansiCodePage().toBytes(chars_.data(), chars_.size(), reinterpret_cast<uint8_t*>(scratch_.data()));
    encodeBytes(reinterpret_cast<const uint8_t*>(scratch_.data()), scratch_.size(), out);
}

void StreamEncoder::feed(std::string_view input, std::string& out) {
    // Raw bytes, and ASCII under a code page that keeps it, are their own
    // code-page bytes.
    if (raw_ || (!utf8_.holding() && ansiCodePage().asciiSame() && utf8::isAscii(input))) {
        encodeBytes(reinterpret_cast<const uint8_t*>(input.data()), input.size(), out);
        return;
    }
    chars_.clear();
    utf8_.feed(input, [this](char32_t c) { appendUnits(chars_, c); });
    encodeCharacters(out);
}

void StreamEncoder::finish(std::string& out) {
    if (!raw_ && utf8_.holding()) {
        chars_.clear();
        utf8_.finish([this](char32_t c) { appendUnits(chars_, c); });
        encodeCharacters(out);
    }
    if (byteCount_ > 0) {
        const uint8_t b0 = bytes_[0], b1 = byteCount_ == 2 ? bytes_[1] : 0;
        out += static_cast<char>(kAlphabet[b0 >> 2]);
        out += static_cast<char>(kAlphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        out += byteCount_ == 2 ? static_cast<char>(kAlphabet[(b1 & 15) << 2]) : '=';
        out += '=';
    }
    byteCount_ = 0;
}

template <typename Char>
void StreamDecoder::characters(const Char* p, size_t n, std::string& out) {
    // The block's "=" after its last other character (control characters
    // aside) may be the pads; they wait for the next block to tell.
    size_t end = n;
    while (end > 0 && (isDropped(p[end - 1]) || p[end - 1] == u'=')) --end;
    for (size_t i = 0; !sawAny_ && i < n; ++i) sawAny_ = !isDropped(p[i]);
    if (end > 0) {
        sawOther_ = true;
        const GroupReader reader;
        auto write = [&out](const uint8_t* bytes, size_t count) {
            out.append(reinterpret_cast<const char*>(bytes), count);
        };
        // The "=" held from before were inner ones: each counts as 0.
        static constexpr char16_t kEquals[] = u"================================================================";
        constexpr size_t kRun = sizeof kEquals / sizeof kEquals[0] - 1;
        for (; equals_ > 0;) {
            const size_t m = equals_ < kRun ? static_cast<size_t>(equals_) : kRun;
            reader.read<false>(kEquals, m, group_, write);
            equals_ -= m;
        }
        reader.read<false>(p, end, group_, write);
    }
    for (size_t i = end; i < n; ++i) equals_ += p[i] == u'=';
}

void StreamDecoder::feed(std::string_view input, std::string& out) {
    if (!utf8_.holding() && utf8::isAscii(input)) {
        characters(reinterpret_cast<const unsigned char*>(input.data()), input.size(), out);
        return;
    }
    chars_.clear();
    utf8_.feed(input, [this](char32_t c) { appendUnits(chars_, c); });
    characters(chars_.data(), chars_.size(), out);
}

void StreamDecoder::finish(std::string& out) {
    if (utf8_.holding()) {
        chars_.clear();
        utf8_.finish([this](char32_t c) { appendUnits(chars_, c); });
        characters(chars_.data(), chars_.size(), out);
    }
    // The "=" at the very end are dropped; a text of nothing else fails.
    equals_ = 0;
    if (sawAny_ && !sawOther_) throwError(errnum::kInvalidArgument);
    GroupReader().finish<false>(group_, [&out](const uint8_t* bytes, size_t count) {
        out.append(reinterpret_cast<const char*>(bytes), count);
    });
}

}  // namespace tarvik::base64
