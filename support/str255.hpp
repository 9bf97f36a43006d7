// str255.hpp - the short text value used for every name, address and line.
//
// Str255 holds at most 255 bytes inline (a length and the bytes). Every
// operation whose result would be longer cuts it at 255 bytes, silently: that
// rule lives here and nowhere else. Comparison is byte for byte. Positions in
// the code are 0-based like std::string_view; scan with view().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qp {

class Str255 {
public:
    static constexpr std::size_t capacity = 255;

    constexpr Str255() = default;
    Str255(std::string_view text) { assign(text); }  // NOLINT: implicit on purpose
    Str255(const char* text) { assign(std::string_view(text)); }  // NOLINT
    Str255(const std::string& text) { assign(std::string_view(text)); }  // NOLINT

    std::size_t size() const { return length_; }
    bool empty() const { return length_ == 0; }
    const char* data() const { return bytes_; }
    std::string_view view() const { return {bytes_, length_}; }
    operator std::string_view() const { return view(); }  // NOLINT
    std::string str() const { return std::string(view()); }

    char operator[](std::size_t index) const { return bytes_[index]; }
    char& operator[](std::size_t index) { return bytes_[index]; }
    // The first and the last byte; 0 for the empty text (never a stale byte
    // left from an earlier, longer value).
    char front() const { return length_ == 0 ? char(0) : bytes_[0]; }
    char back() const { return length_ == 0 ? char(0) : bytes_[length_ - 1]; }

    void clear() { length_ = 0; }

    void assign(std::string_view text)
    {
        length_ = static_cast<std::uint8_t>(std::min(text.size(), capacity));
        if (length_ != 0) std::memmove(bytes_, text.data(), length_);
    }

    // Appends as much of `text` as fits.
    Str255& append(std::string_view text)
    {
        const std::size_t room = capacity - length_;
        const std::size_t n = std::min(text.size(), room);
        if (n != 0) std::memmove(bytes_ + length_, text.data(), n);
        length_ = static_cast<std::uint8_t>(length_ + n);
        return *this;
    }

    // Appends one byte unless the text is full; returns whether it was kept.
    bool push_back(char c)
    {
        if (length_ == capacity) return false;
        bytes_[length_++] = c;
        return true;
    }

    // Shortens the text to `n` bytes (no effect when it is already shorter).
    void truncate(std::size_t n)
    {
        if (n < length_) length_ = static_cast<std::uint8_t>(n);
    }

    Str255& operator+=(std::string_view text) { return append(text); }
    Str255& operator+=(char c)
    {
        push_back(c);
        return *this;
    }

    friend Str255 operator+(Str255 left, std::string_view right) { return left.append(right); }
    friend Str255 operator+(Str255 left, char right)
    {
        left.push_back(right);
        return left;
    }

    friend bool operator==(const Str255& a, const Str255& b) { return a.view() == b.view(); }
    friend bool operator==(const Str255& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const Str255& a, const char* b) { return a.view() == std::string_view(b); }
    friend bool operator==(const Str255& a, const std::string& b) { return a.view() == std::string_view(b); }

private:
    std::uint8_t length_ = 0;
    char bytes_[capacity] = {};
};

}  // namespace qp
