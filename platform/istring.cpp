/*
 * Words are found by alternating searches for the next non-white and the next white character, so
 * leading, trailing or repeated white space never yields an empty word.
 */
#include "istring.h"

namespace {

const char* const white = " \t\n\v\f\r";

}  // namespace

IString::IString(const char* text) : text_(text ? text : "") {}

unsigned IString::numWords() const noexcept {
    unsigned n = 0;
    // For "  a bb " the words start at 2 and 4, giving 2. Searching for non-white from npos gives
    // npos, which ends the loop after the last word.
    for (std::string::size_type at = text_.find_first_not_of(white); at != std::string::npos;
         at = text_.find_first_not_of(white, text_.find_first_of(white, at)))
        ++n;
    return n;
}

IString IString::word(unsigned n) const {
    std::string::size_type at = text_.find_first_not_of(white);
    for (unsigned i = 1; at != std::string::npos; ++i) {
        const std::string::size_type end = text_.find_first_of(white, at);
        if (i == n) {
            IString w;
            w.text_.assign(text_, at, end == std::string::npos ? std::string::npos : end - at);
            return w;
        }
        at = text_.find_first_not_of(white, end);
    }
    // n of 0, or n beyond the count, yields an empty string.
    return IString();
}
