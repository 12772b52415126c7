/*
 * Compiles a route pattern into one piece per path segment and matches paths against the pieces.
 * The constructor splits the pattern, sorts each segment into its kind and records where "**"
 * stands; it reports a bad pattern through m_valid instead of throwing. match() splits the path in
 * the same way and compares the segments in order. It changes no member, so one pattern can serve
 * several threads at once.
 */
#include "PathPattern.h"

namespace {
// Characters of regular-expression syntax: a pattern written for std::regex is refused rather
// than taken literally.
const char notLiteral[] = "*{}()[]\\+?^$|";

// Empty segments are kept, so "/a/" gives "", "a" and "" and a trailing slash matters. The views
// point into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text)
{
    std::vector<std::string_view> segments;
    size_t from = 0;
    for (;;) {
        const size_t slash = text.find('/', from);
        if (slash == std::string_view::npos) {
            segments.push_back(text.substr(from));
            return segments;
        }
        segments.push_back(text.substr(from, slash - from));
        from = slash + 1;
    }
}
} // namespace

PathPattern::PathPattern(const std::string& pattern)
    : m_text(pattern)
{
    for (const std::string_view segment : split(pattern)) {
        Piece piece{Kind::Literal, std::string(segment), {}};
        if (segment == "*") {
            piece.kind = Kind::Segment;
        } else if (segment == "**") {
            piece.kind = Kind::Rest;
            // m_rest is still negative at the first "**"; a second one finds it set and makes the
            // pattern invalid.
            m_valid = m_valid && m_rest < 0;
            m_rest = static_cast<int>(m_pieces.size());
        } else if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') {
            piece.kind = Kind::Choice;
            // The braces are cut off here. A bare "{}" is too short for this branch and is refused
            // as a literal below.
            const std::string_view words = segment.substr(1, segment.size() - 2);
            size_t from = 0;
            for (;;) {
                const size_t bar = words.find('|', from);
                const std::string_view word = words.substr(from, bar == std::string_view::npos ? bar : bar - from);
                // An empty word, as in "{a||b}", makes the pattern invalid.
                m_valid = m_valid && !word.empty() && word.find_first_of(notLiteral) == std::string_view::npos;
                piece.choices.emplace_back(word);
                if (bar == std::string_view::npos)
                    break;
                from = bar + 1;
            }
        } else {
            // A dot is not among the refused characters, so "file.json" is a valid literal.
            m_valid = m_valid && segment.find_first_of(notLiteral) == std::string_view::npos;
        }
        m_pieces.push_back(std::move(piece));
    }
}

bool PathPattern::matches(const Piece& piece, std::string_view segment)
{
    switch (piece.kind) {
    case Kind::Literal:
        return segment == piece.text;
    case Kind::Segment:
        return !segment.empty();
    case Kind::Choice:
        for (const std::string& choice : piece.choices) {
            if (segment == choice)
                return true;
        }
        return false;
    case Kind::Rest:
        break;
    }
    return false;
}

bool PathPattern::match(std::string_view path, std::vector<std::string>* parts) const
{
    if (!m_valid)
        return false;
    const std::vector<std::string_view> segments = split(path);
    const size_t pieces = m_pieces.size();
    // Without "**" segments and pieces pair up one to one. With it, the pieces before it take the
    // first segments, those after it the last ones, and "**" the one or more segments between.
    const size_t before = m_rest < 0 ? pieces : static_cast<size_t>(m_rest);
    const size_t after = m_rest < 0 ? 0 : pieces - before - 1;
    if (m_rest < 0 ? segments.size() != pieces : segments.size() < pieces)
        return false;
    std::string_view rest;
    if (m_rest >= 0) {
        const std::string_view first = segments[before];
        const std::string_view last = segments[segments.size() - after - 1];
        // Both views point into path, so the span between them includes the slashes:
        // "/folders/a/b/metadata" gives "a/b".
        rest = std::string_view(first.data(), static_cast<size_t>(last.data() + last.size() - first.data()));
        // "/folders//metadata" has enough segments but leaves nothing for "**", so it does not
        // match.
        if (rest.empty())
            return false;
    }
    std::vector<std::string> taken;
    for (size_t i = 0; i < pieces; ++i) {
        const Piece& piece = m_pieces[i];
        if (piece.kind == Kind::Rest) {
            taken.emplace_back(rest);
            continue;
        }
        // Pieces after "**" are counted from the end: with 4 pieces and 5 segments, piece 3 takes
        // segment 4.
        const std::string_view segment = i < before ? segments[i] : segments[segments.size() - (pieces - i)];
        if (!matches(piece, segment))
            return false;
        if (piece.kind != Kind::Literal)
            taken.emplace_back(segment);
    }
    // Written on success alone, so a failed match leaves the caller's vector as it was.
    if (parts)
        *parts = std::move(taken);
    return true;
}
