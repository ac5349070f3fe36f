// The program's statement of the host layout (host/layout.hpp) against the
// host's own declaration of it, dist/layout: every directory, link, group
// and service account in both, with the same owner and mode, in order.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/layout.hpp"

namespace {

// The fields of each line that is not blank or a comment, split at blanks;
// a field in double quotes is one.
std::vector<std::vector<std::string>> entries(const std::string& name) {
    std::ifstream file(std::string(VALTOADM_LAYOUT_DIR) + "/" + name);
    EXPECT_TRUE(file) << name;
    std::vector<std::vector<std::string>> found;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; in >> std::ws && !in.eof();) {
            if (in.peek() == '"') {
                in.get();
                std::getline(in, field, '"');
            } else {
                in >> field;
            }
            fields.push_back(field);
        }
        found.push_back(fields);
    }
    return found;
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

TEST(Layout, TheDirectoriesAndTheLinkAreTheDeclarations) {
    std::vector<std::vector<std::string>> want;
    for (const layout::Directory& d : layout::directories)
        want.push_back({"d", std::string(d.path), octal(d.mode), std::string(d.owner), std::string(d.group), "-"});
    for (const layout::Link& l : layout::links)
        want.push_back({"L", std::string(l.path), "-", "-", "-", "-", std::string(l.target)});
    EXPECT_EQ(entries("valtoadm.tmpfiles"), want);
}

TEST(Layout, TheGroupAndTheServiceAccountsAreTheDeclarations) {
    std::vector<std::vector<std::string>> got = entries("valtoadm.sysusers"), want;
    for (std::string_view group : layout::groups) want.push_back({"g", std::string(group), "-"});
    for (std::string_view account : layout::service_accounts)
        want.push_back({"u", std::string(account), "-", "", std::string(layout::service_home),
                        std::string(layout::service_shell)});
    // The description is the declaration's own.
    for (std::vector<std::string>& entry : got)
        if (entry.size() > 3 && entry[0] == "u") entry[3] = "";
    EXPECT_EQ(got, want);
}

// The paths the requests act on are the declaration's.
TEST(Layout, ThePathsTheRequestsUseAreDeclared) {
    auto declared = [](std::string_view path, mode_t mode) {
        if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        for (const layout::Directory& d : layout::directories)
            if (d.path == path) return d.mode == mode && d.owner == "root" && d.group == "root";
        return false;
    };
    EXPECT_TRUE(declared(layout::homes, layout::home_mode));
    EXPECT_TRUE(declared(layout::skeleton, 0755));
    EXPECT_TRUE(declared(layout::twins_tls, 0755));
    EXPECT_TRUE(declared(layout::lock_directory, layout::lock_directory_mode));
}

}  // namespace
