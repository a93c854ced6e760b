// The dynamic list the daemon exports the API with names every function of
// tee_internal_api.h, and each of them is there to be found by a TA module.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string read_text(const char* path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> matches(const std::string& text, const std::regex& pattern)
{
    std::set<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        names.insert((*it)[1]);
    return names;
}

TEST(Exports, EveryFunctionOfTheHeaderIsListedAndResolvable)
{
    std::string header = read_text(TEE_INTERNAL_API_HEADER);
    // Declarations only: macros with arguments are no functions.
    header = std::regex_replace(header, std::regex(R"(#define[^\n]*(\\\n[^\n]*)*)"), "");
    const auto declared = matches(header, std::regex(R"(\b(TEE_[A-Za-z0-9_]+)\s*\()"));
    const auto listed = matches(read_text(TEE_INTERNAL_API_LIST), std::regex(R"(\b(TEE_[A-Za-z0-9_]+)\s*;)"));
    ASSERT_GT(declared.size(), 20u);
    EXPECT_EQ(listed, declared);
    for (const std::string& name : declared)
        EXPECT_NE(::dlsym(RTLD_DEFAULT, name.c_str()), nullptr) << name;
}

} // namespace
