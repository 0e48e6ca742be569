// The string class of the class library the system was written against, as
// far as the system uses it: built from C text, split into words.
//
// A word is a maximal run of characters other than blank, tab, newline,
// vertical tab, form feed and carriage return; words are numbered from 1.
// There is no quoting.
#ifndef SEQIO_PLATFORM_ISTRING_H
#define SEQIO_PLATFORM_ISTRING_H

#include <string>

class IString {
public:
    // A null pointer makes an empty string.
    IString(const char* text = nullptr);

    unsigned numWords() const noexcept;
    // Word n (from 1); empty when there are fewer words.
    IString word(unsigned n) const;

    unsigned length() const noexcept { return static_cast<unsigned>(text_.size()); }
    operator const char*() const noexcept { return text_.c_str(); }

private:
    std::string text_;
};

#endif
