// encode and decode: the files and standard input they read a block at a
// time and what they write, around the codec of util/base64.*, which gives
// what the whole-text conversions of Util would, whatever the blocks' sizes.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cli/files.hpp"
#include "cli/json.hpp"
#include "cli/output.hpp"
#include "cli/runners.hpp"
#include "util/ansi.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"
#include "util/value.hpp"

namespace tarvik::cli {

namespace {

// 64 KiB: the block and what it encodes to stay in the caches and in pages
// touched once; 1 MiB blocks cost a thousand page faults more over 10 MB
// than the whole conversion's arithmetic.
constexpr size_t kBlock = 1 << 16;

// The input of encode and decode, a block at a time: FILE, or standard input
// when it is absent or "-".
class Input {
public:
    Input(const std::vector<std::string>& args, std::istream& in) : in_(&in) {
        if (args.empty() || args[0] == "-") return;
        name_ = args[0];
        std::error_code ec;
        const std::filesystem::path path(std::u8string(reinterpret_cast<const char8_t*>(name_.data()), name_.size()));
        if (std::filesystem::is_directory(path, ec)) throw CommandError{kFileNotFound, "cannot read " + name_};
        file_.open(path, std::ios::binary);
        if (!file_) throw CommandError{kFileNotFound, "cannot read " + name_};
        in_ = &file_;
    }
    // Whether the input is a file that can be read again from its start.
    bool rewindable() const { return in_ == &file_; }
    void rewind() {
        file_.clear();
        file_.seekg(0);
        if (!file_) throw CommandError{kFileNotFound, "cannot read " + name_};
    }
    // The next block into buffer; false at the end.
    bool next(std::string& buffer) {
        buffer.resize(kBlock);
        in_->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        buffer.resize(static_cast<size_t>(in_->gcount()));
        if (in_->bad()) throw CommandError{kFileNotFound, "cannot read " + (name_.empty() ? "standard input" : name_)};
        return !buffer.empty();
    }

private:
    std::istream* in_;
    std::ifstream file_;
    std::string name_;
};

// What decode writes, held until the whole input has decoded without an
// error (so that a failure writes nothing, as the whole-text decoder did):
// in memory up to 1 MiB, then in a temporary file. An input that cannot fail
// (see cannotFail) is written as it decodes instead.
class Spool {
public:
    ~Spool() {
        if (file_) std::fclose(file_);
    }
    // Takes data over (it is left empty).
    void append(std::string& data) {
        if (data.empty()) return;
        if (!file_ && held_ + data.size() <= kInMemory) {
            held_ += data.size();
            chunks_.push_back(std::move(data));
            data = std::string();
            return;
        }
        if (!file_) {
            file_ = std::tmpfile();
            if (!file_) {  // no temporary folder: memory it is
                chunks_.push_back(std::move(data));
                data = std::string();
                return;
            }
            for (const std::string& c : chunks_) write(c);
            chunks_.clear();
        }
        write(data);
        data.clear();
    }
    void copyTo(Output& output) {
        for (const std::string& c : chunks_) output.write(c);
        if (!file_) return;
        std::rewind(file_);
        std::string block(kBlock, '\0');
        for (;;) {
            const size_t n = std::fread(block.data(), 1, block.size(), file_);
            if (n == 0) break;
            output.write(std::string_view(block.data(), n));
        }
    }

private:
    static constexpr size_t kInMemory = 1u << 20;
    void write(const std::string& data) {
        if (std::fwrite(data.data(), 1, data.size(), file_) != data.size())
            throw CommandError{kFileNotFound, "cannot hold the decoded text in a temporary file"};
    }
    std::vector<std::string> chunks_;
    size_t held_ = 0;
    std::FILE* file_ = nullptr;
};

// How decoded code-page bytes are written: UTF-8 text, or escaped for a JSON
// string; each byte's form looked up once.
struct ByteForms {
    // Each form padded to 8 bytes, so that every byte copies the same width.
    char form[256][8] = {};
    uint8_t length[256] = {};
    explicit ByteForms(bool json) {
        const AnsiCodePage& cp = ansiCodePage();
        for (int b = 0; b < 256; ++b) {
            std::string f = toUtf8(BStr(1, cp.toChar(static_cast<uint8_t>(b))));
            if (json) {
                const std::string q = jsonQuote(f);
                f = q.substr(1, q.size() - 2);
            }
            std::memcpy(form[b], f.data(), std::min<size_t>(f.size(), 8));
            length[b] = static_cast<uint8_t>(f.size());
        }
    }
    void append(std::string_view bytes, std::string& out) const {
        char buffer[16384];
        size_t filled = 0;
        for (char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            if (filled + 8 > sizeof buffer) {
                out.append(buffer, filled);
                filled = 0;
            }
            std::memcpy(buffer + filled, form[b], 8);
            filled += length[b];
        }
        out.append(buffer, filled);
    }
};

}  // namespace

void runEncode(Context& ctx) {
    Input input(ctx.o.args, ctx.in);
    base64::StreamEncoder encoder(ctx.o.has("--raw"));
    std::string block, out;
    if (ctx.output.json()) ctx.output.write("{\"base64\":\"");
    while (input.next(block)) {
        out.clear();
        encoder.feed(block, out);
        ctx.output.write(out);
    }
    out.clear();
    encoder.finish(out);
    out += ctx.output.json() ? "\"}\n" : "\n";
    ctx.output.write(out);
}

namespace {

// Whether decoding the file can fail: only a character beyond ASCII can be one
// of code 128 or more, and only a text of "=" alone (control characters
// aside) fails with error 5. Reads the file once and rewinds it.
bool cannotFail(Input& input) {
    bool beyondAscii = false, equals = false, other = false;
    std::string block;
    while (!beyondAscii && input.next(block)) {
        const auto* p = reinterpret_cast<const unsigned char*>(block.data());
        const size_t n = block.size();
        for (size_t i = 0; !other && i < n; ++i) {
            equals |= p[i] == '=';
            other |= p[i] >= 32 && p[i] < 0x80 && p[i] != '=';
        }
        beyondAscii = !utf8::isAscii(block);
    }
    input.rewind();
    return !beyondAscii && (other || !equals);
}

}  // namespace

void runDecode(Context& ctx) {
    Input input(ctx.o.args, ctx.in);
    base64::StreamDecoder decoder;
    const bool raw = ctx.o.has("--raw");
    const bool json = ctx.output.json();
    const ByteForms forms(json);
    // Standard input, or a file that may fail, is held until it has decoded.
    const bool direct = input.rewindable() && cannotFail(input);
    Spool spool;
    if (direct && json) ctx.output.write("{\"text\":\"");
    std::string block, bytes, text;
    auto emit = [&] {
        std::string& data = raw ? bytes : text;
        if (!raw) {
            text.clear();
            forms.append(bytes, text);
        }
        if (direct) ctx.output.write(data);
        else spool.append(data);
        bytes.clear();
    };
    while (input.next(block)) {
        decoder.feed(block, bytes);
        emit();
    }
    decoder.finish(bytes);
    emit();
    if (!direct) {
        if (json) ctx.output.write("{\"text\":\"");
        spool.copyTo(ctx.output);
    }
    if (json) ctx.output.write("\"}\n");
}

}  // namespace tarvik::cli
