/*
 * Feeds hand-built echo answers to JudgeEcho and checks the verdict, with no network involved.
 * Good builds an answer that matches the request, Changed spoils a copy of it, and one table
 * drives the single test. The rows fix the rule: answers with another identifier or sequence are
 * ignored, exactly one must remain, and its status and then its payload decide.
 */
#include "addressing/ping.h"

#include <gtest/gtest.h>
#include <vector>

using plat::icmp::EchoAnswer;

namespace {

constexpr std::uint16_t kId = 0x5453;
constexpr std::uint16_t kSeq = 41;

// The default size equals the 32 bytes that the rows built without a size ask for, so such an
// answer fails only through what Changed alters.
EchoAnswer Good(std::uint32_t size = 32) {
    EchoAnswer a;
    a.address = 0x0100007F;
    a.identifier = kId;
    a.sequence = kSeq;
    a.dataSize = size;
    a.payloadIntact = true;
    a.roundTripMs = 3;
    return a;
}

template <typename Change> EchoAnswer Changed(Change change) {
    EchoAnswer a = Good();
    change(a);
    return a;
}

// A row with good false and error 0 means that no single answer could be taken as ours, while a
// nonzero error tells what was wrong with the one that was.
struct JudgeCase {
    const char* name;
    std::vector<EchoAnswer> answers;
    std::uint8_t dataSize;
    bool good;
    std::uint32_t error;
};

} // namespace

TEST(JudgeEcho, ExactlyOneMatchingIntactSuccess) {
    const JudgeCase cases[] = {
        {"one good answer", {Good()}, 32, true, 0},
        {"no answer", {}, 32, false, 0},
        {"two answers to our request", {Good(), Good()}, 32, false, 0},
        {"another identifier",
         {Changed([](EchoAnswer& a) { a.identifier = kId + 1; })},
         32,
         false,
         0},
        {"another sequence", {Changed([](EchoAnswer& a) { a.sequence = kSeq - 1; })}, 32, false, 0},
        {"someone else's beside ours",
         {Changed([](EchoAnswer& a) { a.sequence = 7; }), Good()},
         32,
         true,
         0},
        {"host unreachable",
         {Changed([](EchoAnswer& a) {
             // The payload fields are spoiled as well, yet the row expects the status as its
             // error. This pins that the status is judged before the payload, since otherwise the
             // error would be kEchoChanged.
             a.status = plat::icmp::kStatusHostUnreachable;
             a.payloadIntact = false;
             a.dataSize = 0;
         })},
         32,
         false,
         plat::icmp::kStatusHostUnreachable},
        {"ttl expired",
         {Changed([](EchoAnswer& a) { a.status = plat::icmp::kStatusTtlExpired; })},
         32,
         false,
         plat::icmp::kStatusTtlExpired},
        {"short payload", {Good(31)}, 32, false, kEchoChanged},
        {"long payload", {Good(33)}, 32, false, kEchoChanged},
        {"a byte not 0x45",
         {Changed([](EchoAnswer& a) { a.payloadIntact = false; })},
         32,
         false,
         kEchoChanged},
        {"no payload asked, none echoed", {Good(0)}, 0, true, 0},
        {"no payload asked, some echoed", {Good(8)}, 0, false, kEchoChanged},
        {"full payload", {Good(255)}, 255, true, 0},
    };
    for (const JudgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const EchoVerdict verdict = JudgeEcho(c.answers, kId, kSeq, c.dataSize);
        EXPECT_EQ(verdict.good, c.good);
        EXPECT_EQ(verdict.error, c.error);
        // The reply is compared only for good verdicts, so the table promises nothing about its
        // content after a failure.
        if (c.good) {
            EXPECT_EQ(verdict.reply.address, 0x0100007Fu);
            EXPECT_EQ(verdict.reply.roundTripMs, 3u);
        }
    }
}
