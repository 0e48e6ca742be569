// PPvec over any command text: one copy per word, words split on the same
// white space as IString's, and the vector ends with a null pointer.
#include <cstring>
#include <string>
#include <vector>

#include "fuzzpeer.h"
#include "upipe.h"

namespace {

std::vector<std::string> model_words(const char* s) {
    static const char* const white = " \t\n\v\f\r";
    std::vector<std::string> words;
    std::string w;
    for (const char* p = s; *p; ++p) {
        if (std::strchr(white, *p)) {
            if (!w.empty()) words.push_back(w);
            w.clear();
        } else {
            w.push_back(*p);
        }
    }
    if (!w.empty()) words.push_back(w);
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const IString str(text.c_str());
    const std::vector<std::string> want = model_words(text.c_str());

    CHECK(str.numWords() == want.size());
    const PPvec v(str);
    char** list = v;
    CHECK(list != nullptr);
    for (std::size_t i = 0; i < want.size(); ++i) {
        CHECK(list[i] != nullptr);
        CHECK(want[i] == list[i]);
        CHECK(want[i] == static_cast<const char*>(str.word(static_cast<unsigned>(i + 1))));
    }
    CHECK(list[want.size()] == nullptr);
    CHECK(str.word(static_cast<unsigned>(want.size() + 1)).length() == 0);
    return 0;
}
