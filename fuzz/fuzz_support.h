// Shared by the fuzz targets: how a target reports a broken property, and tree
// comparisons that do not recurse (fuzzed trees can be tens of thousands of levels deep).
//
// A broken property aborts with a line on standard error, which libFuzzer records as a
// crash with its input and the replay test reports as a failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tree/xml_node.h"

namespace FilterSpace::fuzzing {

[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

inline void Check(bool holds, const char* what) {
    if (!holds) Fail(what);
}

// Same names, attributes, values and child lists, and every parent link pointing at the
// node that holds the child.
inline bool SameTree(const xml_node& a, const xml_node& b) {
    std::vector<std::pair<const xml_node*, const xml_node*>> pending{{&a, &b}};
    while (!pending.empty()) {
        auto [x, y] = pending.back();
        pending.pop_back();
        if (x->name != y->name || x->attributes != y->attributes || x->value != y->value ||
            x->children.size() != y->children.size())
            return false;
        for (std::size_t i = 0; i < x->children.size(); ++i) {
            const xml_node* cx = x->children[i].get();
            const xml_node* cy = y->children[i].get();
            if (cx->parent != x || cy->parent != y) return false;
            pending.emplace_back(cx, cy);
        }
    }
    return true;
}

// Every node of the subtree, parents before children.
template <typename Visit>
void ForEachNode(const xml_node& root, Visit&& visit) {
    std::vector<const xml_node*> pending{&root};
    while (!pending.empty()) {
        const xml_node* n = pending.back();
        pending.pop_back();
        visit(*n);
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) pending.push_back(it->get());
    }
}

inline std::int32_t ReadLittleEndian32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                     (static_cast<std::uint32_t>(p[2]) << 16) |
                                     (static_cast<std::uint32_t>(p[3]) << 24));
}

}  // namespace FilterSpace::fuzzing
