// Room for a long text result, written once where its reader wants it. The
// decoder of a message writes into a TextRoom instead of a BStr of its own,
// so that the COM layer can hand it the buffer of the very BSTR its caller
// receives: a message of many megabytes is then never held twice, as the
// engine's text and as its BSTR copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "util/automation.hpp"
#include "util/huge_pages.hpp"

namespace tarvik {

class TextRoom {
public:
    virtual ~TextRoom() = default;

    // Before writing: the text takes at most most characters. Gives up
    // whatever was written before. Throws std::bad_alloc without memory.
    virtual void reserve(size_t most) = 0;
    // The room of the next count characters, right after those before; in
    // all at most what reserve was told.
    virtual char16_t* extend(size_t count) = 0;
    // Everything is written: the text is what extend handed out.
    virtual void finish() = 0;
    // The whole text at once, in place of anything written before.
    virtual void assign(BStr&& text) {
        reserve(text.size());
        std::copy(text.begin(), text.end(), extend(text.size()));
        text = BStr();
        finish();
    }
};

// A TextRoom that is a BStr of its own, for callers that want one.
class BStrRoom final : public TextRoom {
public:
    void reserve(size_t most) override {
        text_.clear();
        text_.reserve(most);
        most_ = most;
        adviseHugePages(text_.data(), most * sizeof(char16_t));
    }
    char16_t* extend(size_t count) override {
        const size_t at = text_.size();
        if (count > most_ - at) throw std::length_error("text room exceeded");
        text_.resize(at + count);
        return text_.data() + at;
    }
    void finish() override {}
    void assign(BStr&& text) override {
        text_ = std::move(text);
        most_ = text_.size();
    }

    // The text, leaving the room empty.
    BStr take() {
        most_ = 0;
        return std::move(text_);
    }

private:
    BStr text_;
    size_t most_ = 0;
};

}  // namespace tarvik
