/*
 * Compiles a pattern into a list of nodes once, then matches written headers against that list by
 * recursion over both positions.
 */
#include "uScpiHeader.h"

#include <cctype>

TScpiHeader::TScpiHeader(std::string_view Pattern)
{
    bool Optional = false;
    TNode Node;
    // Stores the node read so far with the bracket state in force, which is why the brackets below
    // call it before changing Optional. An empty node, as between '[' and ':', is dropped.
    auto Close = [&] {
        if (!Node.Long.empty()) {
            Node.Optional = Optional;
            FNodes.push_back(Node);
        }
        Node = TNode{};
    };
    for (char c : Pattern) {
        if (c == '[') {
            Close();
            Optional = true;
        } else if (c == ']') {
            Close();
            Optional = false;
        } else if (c == ':') {
            Close();
        } else {
            const bool Capital = std::isupper(static_cast<unsigned char>(c)) != 0 ||
                                 std::isdigit(static_cast<unsigned char>(c)) != 0;
            if (Capital)
                Node.Short += c;
            Node.Long += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    Close();
}

bool TScpiHeader::Matches(const std::vector<std::string>& Nodes) const
{
    return MatchFrom(0, Nodes, 0);
}

bool TScpiHeader::MatchFrom(std::size_t Pattern, const std::vector<std::string>& Nodes,
                            std::size_t Written) const
{
    if (Pattern == FNodes.size())
        return Written == Nodes.size();
    const TNode& N = FNodes[Pattern];
    // Taking the node is tried first; if the rest then fails, an optional node is skipped.
    // FETC:FORM matches FETCh[:IMPedance][:FORMatted] by skipping IMPedance.
    if (Written < Nodes.size() && (Nodes[Written] == N.Short || Nodes[Written] == N.Long) &&
        MatchFrom(Pattern + 1, Nodes, Written + 1))
        return true;
    return N.Optional && MatchFrom(Pattern + 1, Nodes, Written);
}
