// SPDX-License-Identifier: MIT
// The message counter window against a plain model (every counter taken, and the highest), in a
// table of edges and in long random runs of reordered, repeated, forged and far-jumping counters.
#include "vaduv/sealed/counter_window.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using vaduv::CounterWindow;

constexpr std::uint64_t kW = CounterWindow::kWindow;
constexpr std::uint64_t kBits = CounterWindow::kBits;
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t k2to32 = std::uint64_t(1) << 32;

// What the window promises, with nothing forgotten but what falls behind it.
struct Model {
    std::uint64_t limit;
    std::set<std::uint64_t> taken;
    std::optional<std::uint64_t> highest;

    bool fresh(std::uint64_t c) const
    {
        if (c >= limit || taken.contains(c))
            return false;
        return !highest || c > *highest || *highest - c < kW;
    }
    bool take(std::uint64_t c)
    {
        if (!fresh(c))
            return false;
        taken.insert(c);
        highest = std::max(c, highest.value_or(0));
        return true;
    }
};

enum class Op { Fresh, Take };

struct Step {
    Op op;
    std::uint64_t counter;
    bool expected;
};

struct Case {
    const char *name;
    std::uint64_t limit;
    std::vector<Step> steps;
};

constexpr Op F = Op::Fresh, T = Op::Take;

const Case kCases[] = {
    {"counter 0 is taken once",
     kTop, {{F, 0, true}, {T, 0, true}, {F, 0, false}, {T, 0, false}, {T, 1, true}, {T, 0, false}}},
    {"counter 0 after later ones", kTop, {{T, 5, true}, {T, 0, true}, {T, 0, false}}},
    {"fresh records nothing", kTop, {{F, 9, true}, {F, 9, true}, {T, 9, true}, {F, 9, false}}},
    {"the limit and beyond are never fresh",
     100, {{F, 99, true}, {T, 99, true}, {F, 100, false}, {T, 100, false}, {T, kTop, false}, {T, 98, true}}},
    {"a limit of 0 takes nothing", 0, {{F, 0, false}, {T, 0, false}, {T, 1, false}}},
    {"the last counter below the top of the range",
     kTop, {{T, kTop - 1, true}, {T, kTop, false}, {T, kTop - 2, true}, {T, kTop - 1, false}, {T, 0, false}}},
    {"exactly one window behind is refused, one less is not",
     kTop, {{T, kW, true}, {F, 0, false}, {T, 0, false}, {T, 1, true}, {T, 1, false}}},
    {"the window's edge from the middle of a word",
     kTop, {{T, 5000, true}, {T, 5000 - kW, false}, {T, 5001 - kW, true}, {T, 5001, true}, {T, 5001 - kW, false}}},
    {"reordered within the window",
     kTop, {{T, 100, true}, {T, 50, true}, {T, 99, true}, {T, 1, true}, {T, 50, false}, {T, 100, false}}},
    {"a jump of more than the window forgets what was before",
     kTop, {{T, 10, true}, {T, 10 + 3 * kBits, true}, {T, 10, false}, {T, 9 + 3 * kBits, true},
            {T, 11 + 3 * kBits - kW, true}}},
    {"a jump of one ring: a word reused for the new counters starts clear",
     kTop, {{T, 5, true}, {T, 0, true}, {T, kBits + 6, true}, {T, kBits + 5, true}, {T, kBits, true},
            {T, kBits - 1, true}, {T, 5, false}}},
    {"a jump of one ring less a word keeps the words still in the window",
     kTop, {{T, 64 * 5 + 2, true}, {T, 64 * 5 + 2 + kW - 1, true}, {T, 64 * 5 + 2, false},
            {T, 64 * 5 + 3, true}, {T, 64 * 5 + 1, false}}},
    {"a jump past 2^32",
     kTop, {{T, 7, true}, {T, 7 + k2to32 + 5, true}, {T, 7 + k2to32, true}, {T, 7 + k2to32, false},
            {T, 7, false}, {T, 7 + k2to32 + 5 - kW, false}, {T, 8 + k2to32 + 5 - kW, true}}},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Window : public ::testing::TestWithParam<Case> {};

TEST_P(Window, TakesWhatTheModelTakes)
{
    CounterWindow window(GetParam().limit);
    Model model{GetParam().limit, {}, {}};
    int i = 0;
    for (const Step &s : GetParam().steps) {
        const bool modelSays = s.op == Op::Take ? model.take(s.counter) : model.fresh(s.counter);
        ASSERT_EQ(modelSays, s.expected) << "the table's step " << i << " disagrees with the model";
        const bool windowSays = s.op == Op::Take ? window.take(s.counter) : window.fresh(s.counter);
        EXPECT_EQ(windowSays, s.expected) << "step " << i << ", counter " << s.counter;
        ++i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Window, ::testing::ValuesIn(kCases), [](const auto &info) {
    std::string name;
    for (const char c : std::string(info.param.name))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

// A receiver's life: counters mostly in order, some reordered by up to a few hundred, repeats
// of recent and of long-gone ones, forged ones that fail to open (checked, never taken), probes
// around the window's edge, and jumps of every size up to past 2^32.
struct Life {
    std::uint64_t seed;
    std::uint64_t limit;
};

void PrintTo(const Life &l, std::ostream *os) { *os << "seed " << l.seed << ", limit " << l.limit; }

class WindowRun : public ::testing::TestWithParam<Life> {};

TEST_P(WindowRun, MatchesTheModel)
{
    const std::uint64_t limit = GetParam().limit;
    CounterWindow window(limit);
    Model model{limit, {}, {}};
    std::mt19937_64 random(GetParam().seed);
    auto below = [&](std::uint64_t n) { return n == 0 ? 0 : random() % n; };
    std::uint64_t next = 0;
    for (int step = 0; step < 200'000; ++step) {
        const std::uint64_t high = model.highest.value_or(0);
        std::uint64_t c = next;
        switch (random() % 20) {
        case 0: case 1: case 2: c = high - std::min(high, below(400)); break;     // reordered or repeated
        case 3: c = high - std::min(high, kW - 2 + below(5)); break;              // at the window's edge
        case 4: c = below(high + 1); break;                                       // anywhere behind
        case 5: c = next + below(3 * kBits); next = c + 1; break;                 // a jump within a few rings
        case 6: if (random() % 50 == 0) { c = next + k2to32 + below(1000); next = c + 1; } break;
        case 7: c = limit - std::min(limit, below(3)); break;                      // the limit, never taken
        default: next += 1 + below(2); c = next; break;                           // in order, some lost
        }
        const bool forged = random() % 10 == 0 || (c <= limit && limit - c < 3);
        ASSERT_EQ(window.fresh(c), model.fresh(c)) << "step " << step << ", counter " << c;
        if (!forged) {
            ASSERT_EQ(window.take(c), model.take(c)) << "step " << step << ", counter " << c;
        }
        // Keep the model small: what is behind the window is refused whether taken or not.
        if (const std::uint64_t h = model.highest.value_or(0); model.taken.size() > 4 * kBits && h >= kW)
            model.taken.erase(model.taken.begin(), model.taken.lower_bound(h - kW));
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, WindowRun,
                         ::testing::Values(Life{1, kTop}, Life{2, kTop}, Life{3, std::uint64_t(1) << 40},
                                           Life{4, 150'000}));

} // namespace
