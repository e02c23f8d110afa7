/*
 * Feeds TunnelControlLineReader chunks as a client's writes might arrive, and checks that append,
 * next, compact, unfinished and size together yield the complete lines in order and keep only the
 * trailing partial line buffered.
 */
#include "platform/ne/tunnel_control_line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kavri;

// Lines come out whole and in order however the client's writes split them,
// whether they are taken as each read comes or only after several reads.
TEST(TunnelControlLineReader, CutsWhatComesIntoLines) {
    // reads are the chunks appended one after another; lines and unfinished are what must come
    // out, and what must stay buffered for lack of a line end.
    struct Case {
        std::vector<std::string> reads;
        bool takenAsTheyCome;
        std::vector<std::string> lines;
        std::string unfinished;
    };
    const Case cases[] = {
        {{"a\nb\n"}, true, {"a", "b"}, ""},
        {{"a", "b\n", "c"}, true, {"ab"}, "c"},
        {{"\n\n"}, true, {"", ""}, ""},
        {{"one\ntw", "o\nthr", "ee"}, true, {"one", "two"}, "three"},
        {{"one\ntw", "o\nthr", "ee"}, false, {"one", "two"}, "three"},
        {{"a\n", "b\nc", "\n"}, false, {"a", "b", "c"}, ""},
        {{"no break", " at all"}, false, {}, "no break at all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.reads) +
                     (c.takenAsTheyCome ? " taken as they come" : " taken at the end"));
        TunnelControlLineReader reader;
        std::vector<std::string> lines;
        // Drains every complete line, then calls compact(0); the closing size check expects only
        // the unfinished tail to be counted.
        auto take = [&] {
            while (auto line = reader.next()) lines.emplace_back(*line);
            EXPECT_FALSE(reader.hasLine());
            reader.compact(0);
        };
        for (const std::string& read : c.reads) {
            reader.append(read);
            if (c.takenAsTheyCome) take();
        }
        // A last take after all reads serves the cases that take lines only at the end.
        take();
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(reader.unfinished(), c.unfinished);
        EXPECT_EQ(reader.size(), c.unfinished.size());
    }
}
