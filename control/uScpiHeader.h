// Command headers as the command table writes them: each node in its long
// form with the short form in capitals ("FUNCtion"), optional nodes in
// brackets ("FETCh[:IMPedance][:FORMatted]"). A written header matches when
// each of its nodes is the short or the long form of the next node, in any
// case, optional nodes left out where the written header skips them.
//
// Plain C++.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class TScpiHeader
{
public:
    // Pattern: "[:]NODE[:NODE...]" with optional "[:NODE]" parts.
    explicit TScpiHeader(std::string_view Pattern);

    // Nodes: in capitals, as TScpiParser gives them.
    bool Matches(const std::vector<std::string>& Nodes) const;

private:
    struct TNode
    {
        std::string Long;  // capitals
        std::string Short; // the capitals of the pattern
        bool Optional = false;
    };
    bool MatchFrom(std::size_t Pattern, const std::vector<std::string>& Nodes,
                   std::size_t Written) const;

    std::vector<TNode> FNodes;
};
