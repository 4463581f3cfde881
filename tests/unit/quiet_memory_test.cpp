// When memory is given back: once connections have ended and the service is
// quiet, once per quiet spell; and a connection moved along counts once.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process/quiet_memory.hpp"

namespace pelmora {
namespace {

// One sample of the counts, and whether memory_release_due must answer yes to it.
struct Look {
    ConnectionCounts counts;
    bool release;
};

struct Spell {
    std::string name;
    std::vector<Look> looks;
};

TEST(QuietMemory, GivesBackOncePerQuietSpellAfterConnectionsEnded)
{
    // One QuietLooks per spell carries state from look to look. The rows show that a release is
    // due when connections have ended since the last release and either none are open or the
    // counts stood still for a look; after that, none is due until more connections end. In the
    // last spell, {5, 5} releases, {9, 5} twice does not because nothing ended, and {9, 9} does.
    const Spell spells[] = {
        {"nothing ever opened", {{{0, 0}, false}, {{0, 0}, false}}},
        {"one connection open, none ended", {{{1, 0}, false}, {{1, 0}, false}}},
        {"a burst ends with none open: at once, and once",
         {{{500, 200}, false}, {{900, 900}, true}, {{900, 900}, false}, {{900, 900}, false}}},
        {"a relay stays open: once nothing opened or ended for a look",
         {{{901, 0}, false}, {{901, 900}, false}, {{901, 900}, true}, {{901, 900}, false}}},
        {"connections keep coming and going: not while they do",
         {{{10, 9}, false}, {{20, 19}, false}, {{30, 29}, false}, {{30, 30}, true}}},
        {"connections opened but none ended since the last time",
         {{{5, 5}, true}, {{9, 5}, false}, {{9, 5}, false}, {{9, 9}, true}}},
    };
    for (const Spell& spell : spells) {
        QuietLooks looks;
        for (std::size_t i = 0; i < spell.looks.size(); ++i) {
            const Look& look = spell.looks[i];
            EXPECT_EQ(memory_release_due(looks, look.counts), look.release) << spell.name << ", look " << i + 1;
        }
    }
}

TEST(QuietMemory, AConnectionMovedAlongCountsOnce)
{
    // Only differences from this snapshot are checked, so counts left by earlier connections do
    // not matter.
    const ConnectionCounts before = connection_counts();
    {
        OpenConnection accepted;
        std::optional<OpenConnection> relay;
        // Moving the connection into the relay adds no second open.
        relay.emplace(std::move(accepted));
        EXPECT_EQ(connection_counts().opened - before.opened, 1u);
        EXPECT_EQ(connection_counts().ended - before.ended, 0u);
        relay.reset();
        EXPECT_EQ(connection_counts().ended - before.ended, 1u);
    }
    // The moved-from connection leaves scope here without counting an end.
    EXPECT_EQ(connection_counts().opened - before.opened, 1u);
    EXPECT_EQ(connection_counts().ended - before.ended, 1u);
}

}  // namespace
}  // namespace pelmora
