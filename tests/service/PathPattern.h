#pragma once

#include <string>
#include <string_view>
#include <vector>

// The path of a stand-in route, matched against the whole decoded path segment by segment, in
// one pass and without recursion, so that a path of any length costs no stack (std::regex's
// matcher recurses once per character). Segments are separated by '/':
//   *       one non-empty segment
//   {a|b}   one segment that is one of the words listed
//   **      one or more characters of any kind, '/' included; at most one in a pattern, and
//           segments may follow it ("/folders/**/metadata": the last segment is "metadata")
//   other   the segment as written
// What each wildcard took is one of the match's parts, in the pattern's order.
class PathPattern {
public:
    // An invalid pattern (regular-expression syntax, a second "**") matches nothing.
    explicit PathPattern(const std::string& pattern);

    bool isValid() const { return m_valid; }
    const std::string& text() const { return m_text; }
    // Whether the whole path matches; then parts (when given) holds what the wildcards took.
    bool match(std::string_view path, std::vector<std::string>* parts = nullptr) const;

private:
    enum class Kind { Literal, Segment, Choice, Rest };
    struct Piece {
        Kind kind;
        std::string text;                 // Literal
        std::vector<std::string> choices; // Choice
    };

    static bool matches(const Piece& piece, std::string_view segment);

    std::string m_text;
    std::vector<Piece> m_pieces;
    int m_rest = -1; // the index of "**", or -1
    bool m_valid = true;
};
