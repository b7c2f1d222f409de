// A fresh directory of a test's own, made by mkdtemp: never a name in /tmp that someone else
// could have taken first. It goes with the object, the names given first and then the
// directory, each removed by name: never a recursive removal, so nothing that the test did
// not make goes with it.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

struct ScratchDirectory {
    std::string path; // empty when it could not be made; why then says why
    std::string why;
    std::vector<std::string> names;

    explicit ScratchDirectory(std::initializer_list<std::string> namesToRemove)
        : ScratchDirectory(std::vector<std::string>(namesToRemove))
    {
    }
    explicit ScratchDirectory(std::vector<std::string> namesToRemove)
        : names(std::move(namesToRemove))
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vizozuri-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            why = "mkdtemp " + pattern + ": " + std::strerror(errno);
        else
            path = pattern;
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory()
    {
        if (path.empty())
            return;
        std::error_code ignored;
        for (const std::string& name : names)
            std::filesystem::remove(file(name), ignored);
        std::filesystem::remove(path, ignored);
    }

    std::string file(const std::string& name) const { return path + "/" + name; }
};
