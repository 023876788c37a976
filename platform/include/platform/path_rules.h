// Path texts by this platform's file-system rules. Pure text operations: nothing here touches
// the file system.
//
// On Linux the separator is "/" only (a backslash is an ordinary character of a name) and names
// are case-sensitive. The Windows rules (both separators, drive letters, case-blind names) live
// in the Windows implementation of this header.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tally::platform {

// True for the characters that separate path elements here.
bool IsPathSeparator(char c);

// The shortest path naming the same place by text alone: repeated separators, "." elements and
// ".." elements that follow a real element are removed, ".." right after the root is dropped,
// no trailing separator except for the root itself. An empty path becomes ".".
std::string CleanPath(std::string_view path);

// The elements joined with one separator each, empty elements left out, the result cleaned.
// An absolute later element does not restart the path: Join("/a", "/b") is "/a/b".
std::string JoinPath(std::initializer_list<std::string_view> elements);

// All but the last element, cleaned ("/a/b" -> "/a", "b" -> ".", "/a" -> "/").
std::string ParentDir(std::string_view path);

// The last element after trailing separators are removed ("/a/b/" -> "b"; "" -> ".";
// "/" -> "/").
std::string BaseName(std::string_view path);

// A cleaned folder path as it is to be watched: a bare volume name becomes its root
// (Windows: "D:" -> "D:\"). Unchanged on Linux, which has no volume names.
std::string AsFolderPath(std::string cleaned);

// The text under which a cleaned folder path is looked up, so that two texts naming the same
// folder meet: the path as it is on Linux, where names differ by case; folded to lower case
// where the file system ignores case.
std::string FolderKey(std::string_view cleaned);

}  // namespace tally::platform
