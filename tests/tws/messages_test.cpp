/*
 * Tests the message layer that sits between contracts and the wire. Request encoders turn a
 * Contract plus parameters into an ordered list of string fields whose shape depends on the
 * negotiated server version, and they refuse features that version cannot serve. Decoders turn
 * incoming field lists into one alternative of the Incoming variant. They pick a record layout by
 * server version, return Undecodable (keeping the request id once it parsed) when a message
 * breaks, and return Ignored for message ids the client does not handle. Every function under test
 * is called directly and compared field by field.
 */
#include "tws/detail/messages.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ladderscope::tws::detail {
namespace {

using ::testing::HasSubstr;

// Joins field lists in order, so an expected message can be written as a shared head plus a
// version-specific tail. With no parts the result is an empty Fields.
Fields concat(std::initializer_list<Fields> parts) {
    Fields out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The stock contract's twelve fields, strike unset.
const Fields kAbat = {"0", "ABAT", "STK", "", "", "", "", "SMART", "", "USD", "", ""};

// stock_contract fills only symbol, security type, exchange and currency, leaves con_id at 0 and
// the strike unset, so its encoded form is kAbat.
TEST(TwsRequests, StockContractIsSmartUsdStockWithEverythingElseUnset) {
    const auto c = stock_contract("ABAT");
    EXPECT_EQ(c.symbol, "ABAT");
    EXPECT_EQ(c.sec_type, "STK");
    EXPECT_EQ(c.exchange, "SMART");
    EXPECT_EQ(c.currency, "USD");
    EXPECT_EQ(c.con_id, 0);
    EXPECT_FALSE(c.strike);
    // Concatenating the six string members and comparing with "" checks that all of them are empty
    // in one assertion, and any stray text shows up in the failure output.
    EXPECT_EQ(c.primary_exchange + c.right + c.multiplier + c.local_symbol + c.trading_class +
                  c.last_trade_date_or_contract_month,
              "");
}

// The request starts with message id 9, version 8 and request id 3, then the contract in wire
// order. Primary exchange follows exchange, and local symbol and trading class follow currency,
// which is not the order the members are set here. At server version 178 four more fields follow:
// "0" and three empty strings.
TEST(TwsRequests, ContractFieldsGoOutInProtocolOrder) {
    Contract c;
    c.con_id = 265598;
    c.symbol = "AAPL";
    c.sec_type = "OPT";
    c.last_trade_date_or_contract_month = "20240119";
    c.strike = 150.5;
    c.right = "C";
    c.multiplier = "100";
    c.exchange = "SMART";
    c.primary_exchange = "NASDAQ";
    c.currency = "USD";
    c.local_symbol = "AAPL  240119C00150500";
    c.trading_class = "AAPL";
    // Server version 178, request id 3.
    const auto fields = encode_contract_details(178, 3, c);
    EXPECT_EQ(fields,
              (Fields{"9", "8", "3", "265598", "AAPL", "OPT", "20240119", "150.5", "C", "100",
                      "SMART", "NASDAQ", "USD", "AAPL  240119C00150500", "AAPL", "0", "", "", ""}));
}

// Each request's layout grows with the server version, so each case pins one version on either
// side of a field's threshold.
TEST(TwsRequests, EachRequestsFieldsFollowTheServerVersion) {
    const auto abat = stock_contract("ABAT");
    struct Case {
        const char* what;
        Fields actual;
        Fields expected;
    };
    // These helpers map a refused encoding to Fields{"refused"}, so a refusal fails the comparison
    // with a readable value instead of dereferencing an error.
    auto depth = [&](int version, bool smart) {
        auto r = encode_market_depth(version, 7, abat, 10, smart);
        return r ? *r : Fields{"refused"};
    };
    auto ticks = [&](int version) {
        auto r = encode_tick_by_tick(version, 7, abat, "AllLast", 0, false);
        return r ? *r : Fields{"refused"};
    };
    auto market = [&](int version) {
        auto r = encode_market_data(version, 7, abat, "233", false, false);
        return r ? *r : Fields{"refused"};
    };
    // Shared depth prefix: message id 10, version 5, request id 7, then the stock contract through
    // the exchange, with con_id encoded as "0" because it is unset.
    const Fields depth_head = {"10", "5", "7", "0", "ABAT", "STK", "", "", "", "", "SMART"};
    // Worked thresholds. START_API appends an empty capabilities field at 178 but not at 71, and
    // passes client id -3 through unchanged. Depth gains primary exchange at 149 (an extra ""
    // before "USD") and the smart flag at 146 ("1"/"0" before the last field). Cancel depth gains
    // the smart flag the same way. Tick-by-tick gains two "0" fields at 140. Market data has one
    // more field at 178 than at 113. Contract details has four trailing fields at 176 and three at
    // 175.
    const Case cases[] = {
        {"START_API", encode_start_api(178, 1100), {"71", "2", "1100", ""}},
        {"START_API before capabilities", encode_start_api(71, -3), {"71", "2", "-3"}},
        {"depth 178", depth(178, true), concat({depth_head, {"", "USD", "", "", "10", "1", ""}})},
        {"depth 149", depth(149, false), concat({depth_head, {"", "USD", "", "", "10", "0", ""}})},
        {"depth 148 has no primary exchange", depth(148, true),
         concat({depth_head, {"USD", "", "", "10", "1", ""}})},
        {"depth 145 has no smart flag", depth(145, false),
         concat({depth_head, {"USD", "", "", "10", ""}})},
        {"cancel depth 178", encode_cancel_market_depth(178, 7, true), {"11", "1", "7", "1"}},
        {"cancel depth 145", encode_cancel_market_depth(145, 7, false), {"11", "1", "7"}},
        {"tick-by-tick 178", ticks(178), concat({{"97", "7"}, kAbat, {"AllLast", "0", "0"}})},
        {"tick-by-tick 140", ticks(140), concat({{"97", "7"}, kAbat, {"AllLast", "0", "0"}})},
        {"tick-by-tick 139", ticks(139), concat({{"97", "7"}, kAbat, {"AllLast"}})},
        {"cancel tick-by-tick", encode_cancel_tick_by_tick(7), {"98", "7"}},
        {"market data 178", market(178),
         concat({{"1", "11", "7"}, kAbat, {"0", "233", "0", "0", ""}})},
        {"market data 113", market(113), concat({{"1", "11", "7"}, kAbat, {"0", "233", "0", ""}})},
        {"cancel market data", encode_cancel_market_data(7), {"2", "2", "7"}},
        {"contract details 178", encode_contract_details(178, 7, abat),
         concat({{"9", "8", "7"}, kAbat, {"0", "", "", ""}})},
        {"contract details 176", encode_contract_details(176, 7, abat),
         concat({{"9", "8", "7"}, kAbat, {"0", "", "", ""}})},
        {"contract details 175", encode_contract_details(175, 7, abat),
         concat({{"9", "8", "7"}, kAbat, {"0", "", ""}})},
    };
    // Streaming c.what names the failing case, because every case shares one loop.
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

// Each case sits exactly one version below the gate, and the message names the required version,
// the received one and the feature. The tick-by-tick extras are gated only when used: at 139, zero
// ticks without ignore-size encodes fine (previous test), while 5 ticks fails, and so does
// ignore-size true at 137.
TEST(TwsRequests, RefusesWhatTheGatewayVersionCannotServe) {
    const auto abat = stock_contract("ABAT");
    struct Case {
        const char* what;
        // Holds either the encoded fields or an Error whose message() is checked.
        Expected<Fields, Error> result;
        const char* text;
    };
    const Case cases[] = {
        {"smart depth", encode_market_depth(145, 1, abat, 10, true),
         "server version 146 required, got 145: SMART depth"},
        {"tick-by-tick", encode_tick_by_tick(136, 1, abat, "AllLast", 0, false),
         "server version 137 required, got 136: tick-by-tick data"},
        {"tick-by-tick number of ticks", encode_tick_by_tick(139, 1, abat, "AllLast", 5, false),
         "server version 140 required, got 139: number of ticks and ignore size in tick-by-tick "
         "data"},
        {"tick-by-tick ignore size", encode_tick_by_tick(137, 1, abat, "AllLast", 0, true),
         "server version 140 required, got 137: number of ticks and ignore size in tick-by-tick "
         "data"},
        {"regulatory snapshot", encode_market_data(113, 1, abat, "", true, true),
         "server version 114 required, got 113: regulatory snapshot"},
    };
    for (const auto& c : cases) {
        // ASSERT_FALSE stops this test before error() is read from a result that actually
        // succeeded.
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(c.result.error().message(), c.text);
    }
}

// The accepted range is 100 to 178 inclusive, the range the client offers in its hello. The hello
// reply is the version followed by the connection time, kept verbatim.
TEST(TwsServerHello, AcceptsVersionsInTheOfferedRangeOnly) {
    auto ok = decode_server_hello({"178", "20240102 09:30:00 EST"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->server_version, 178);
    EXPECT_EQ(ok->connection_time, "20240102 09:30:00 EST");
    EXPECT_TRUE(decode_server_hello({"100", "t"}));

    struct Case {
        Fields fields;
        const char* part;
    };
    // -1 means the second field is a redirect address. 99 is below the range and 179 and 201 are
    // above it. A non-numeric version or a missing time field is a bad reply, and no fields at all
    // is an empty reply. Here the error is matched as a string directly.
    const Case refused[] = {
        {{"-1", "10.0.0.2:4002"}, "redirects the connection to 10.0.0.2:4002"},
        {{"99", "t"}, "server version 99, outside v100..178"},
        {{"179", "t"}, "server version 179"},
        {{"201", "t"}, "server version 201"},
        {{"abc", "t"}, "bad server version reply"},
        {{"178"}, "bad server version reply"},
        {{}, "empty server version reply"},
    };
    for (const auto& c : refused) {
        auto r = decode_server_hello(c.fields);
        ASSERT_FALSE(r) << c.part;
        EXPECT_THAT(r.error(), HasSubstr(c.part));
    }
}

// Unwraps the expected variant alternative. On a mismatch it records a failure with the held index
// and returns a default T, so the test goes on and fails at its field checks instead of throwing
// from std::get.
template <class T>
T as(const Incoming& m) {
    EXPECT_TRUE(std::holds_alternative<T>(m)) << "variant index " << m.index();
    // std::get on the wrong alternative throws bad_variant_access, so the check comes first.
    return std::holds_alternative<T>(m) ? std::get<T>(m) : T{};
}

// Message 9 carries the next order id and message 15 the account list, kept as one comma-separated
// string. Error message 4 decodes the same whether the trailing field after the text is absent,
// empty or holds JSON.
TEST(TwsIncoming, DecodesHandshakeAndErrorMessages) {
    EXPECT_EQ(as<NextValidId>(decode_message({"9", "1", "4711"}, 178)).order_id, 4711);
    EXPECT_EQ(as<ManagedAccounts>(decode_message({"15", "1", "DU1,DU2"}, 178)).accounts, "DU1,DU2");
    for (const Fields& f : {Fields{"4", "2", "5", "200", "No security definition"},
                            Fields{"4", "2", "5", "200", "No security definition", ""},
                            Fields{"4", "2", "5", "200", "No security definition", "{\"a\":1}"}}) {
        // as<> returns by value, and binding the result to a const reference extends the
        // temporary's lifetime to the end of the loop body.
        const auto& e = as<ErrorMessage>(decode_message(f, 178));
        EXPECT_EQ(e.id, 5);
        EXPECT_EQ(e.code, 200);
        EXPECT_EQ(e.message, "No security definition");
    }
    // An id of -1, used for errors not tied to a request, is kept as is.
    EXPECT_EQ(as<ErrorMessage>(decode_message({"4", "2", "-1", "2104", "ok"}, 178)).id, -1);
}

// Message 12 carries request id, position, operation, side, price and size, and size is decoded as
// a double, so "200" becomes 200.0.
TEST(TwsIncoming, DecodesDepthRowsByVersion) {
    const auto& row =
        as<Routed<DepthRow>>(decode_message({"12", "1", "5", "3", "1", "1", "12.34", "200"}, 178));
    EXPECT_EQ(row.id, 5);
    // Comparing std::tie against make_tuple checks every member in one assertion, with exact
    // double equality since each value comes from a short decimal literal.
    EXPECT_EQ(std::tie(row.item.position, row.item.operation, row.item.side, row.item.price,
                       row.item.size),
              std::make_tuple(3, 1, 1, 12.34, 200.0));

    // Message 13 adds a market maker, kept verbatim with its trailing space. At 178 a trailing "1"
    // sets smart_depth.
    const auto& l2 = as<Routed<L2DepthRow>>(
        decode_message({"13", "1", "5", "2", "NSDQ ", "0", "0", "4.5", "0.5", "1"}, 178));
    EXPECT_EQ(std::tie(l2.id, l2.item.position, l2.item.market_maker, l2.item.operation,
                       l2.item.side, l2.item.price, l2.item.size, l2.item.smart_depth),
              std::make_tuple(5, 2, "NSDQ ", 0, 0, 4.5, 0.5, true));
    // At 145 the smart-depth field is absent and smart_depth is false.
    const auto& old = as<Routed<L2DepthRow>>(
        decode_message({"13", "1", "5", "2", "ARCA", "2", "1", "4.5", "100"}, 145));
    EXPECT_EQ(old.item.market_maker, "ARCA");
    EXPECT_FALSE(old.item.smart_depth);
    // At 146 and later the flag is part of the message.
    EXPECT_TRUE(std::holds_alternative<Undecodable>(
        decode_message({"13", "1", "5", "2", "ARCA", "2", "1", "4.5", "100"}, 146)));
}

// Price tick 1 carries request id, tick type, price, size and an attribute mask. Size tick 2
// carries a size. Generic tick 45 yields a double. String tick 46 keeps its text whole, semicolons
// included.
TEST(TwsIncoming, DecodesTicks) {
    const auto& price =
        as<Routed<PriceTick>>(decode_message({"1", "6", "9", "4", "187.25", "300", "3"}, 178));
    EXPECT_EQ(std::tie(price.id, price.item.tick_type, price.item.price, price.item.size,
                       price.item.attr_mask),
              std::make_tuple(9, 4, 187.25, 300.0, 3));
    const auto& size = as<Routed<SizeTick>>(decode_message({"2", "6", "9", "8", "7.5"}, 178));
    EXPECT_EQ(std::tie(size.id, size.item.tick_type, size.item.size), std::make_tuple(9, 8, 7.5));
    const auto& generic = as<Routed<GenericTick>>(decode_message({"45", "6", "9", "49", "1"}, 178));
    EXPECT_EQ(std::tie(generic.item.tick_type, generic.item.value), std::make_tuple(49, 1.0));
    const auto& text = as<Routed<StringTick>>(decode_message(
        {"46", "6", "9", "48", "701.28;1;1700000000000;9000;701.46918464;true"}, 178));
    EXPECT_EQ(std::tie(text.item.tick_type, text.item.value),
              std::make_tuple(48, "701.28;1;1700000000000;9000;701.46918464;true"));
}

// Tick-by-tick message 99 carries request id, tick type, epoch seconds, price, size, an attribute
// mask, exchange and special conditions. The seconds are read as UTC.
TEST(TwsIncoming, DecodesTradesWithUtcTimeAndFlags) {
    using namespace std::chrono;
    const auto& t = as<Routed<Trade>>(
        decode_message({"99", "11", "2", "1700055005", "187.25", "100", "3", "NSDQ", "@ T"}, 178));
    EXPECT_EQ(t.id, 11);
    EXPECT_EQ(t.item.tick_type, 2);
    // 2023-11-15 13:30:05 UTC
    EXPECT_EQ(t.item.time,
              sys_days(year(2023) / November / 15) + hours(13) + minutes(30) + seconds(5));
    // Mask 3 sets both flags while mask 2 below sets only unreported, so bit 0 maps to past_limit
    // and bit 1 to unreported.
    EXPECT_EQ(std::tie(t.item.price, t.item.size, t.item.past_limit, t.item.unreported,
                       t.item.exchange, t.item.special_conditions),
              std::make_tuple(187.25, 100.0, true, true, "NSDQ", "@ T"));

    const auto& plain =
        as<Routed<Trade>>(decode_message({"99", "11", "1", "0", "1", "0.5", "2", "", ""}, 178));
    // Time 0 decodes to the epoch itself, not to an error.
    EXPECT_EQ(plain.item.time, sys_seconds{});
    EXPECT_FALSE(plain.item.past_limit);
    EXPECT_TRUE(plain.item.unreported);
    EXPECT_EQ(plain.item.exchange, "");

    // Bid/ask and midpoint kinds are no trades.
    EXPECT_TRUE(std::holds_alternative<Ignored>(
        decode_message({"99", "11", "3", "1", "1", "2", "100", "200", "0"}, 178)));
    // Tick types 3 and 4 are Ignored even though their fields do not fit the trade layout, so they
    // never reach the trade decoder's errors.
    EXPECT_TRUE(
        std::holds_alternative<Ignored>(decode_message({"99", "11", "4", "1", "1.5"}, 178)));
}

// A failed message keeps its request id whenever the id field was read before the failure.
TEST(TwsIncoming, UndecodableMessagesKeepTheirRequestIdWhenItDecoded) {
    const auto& bad =
        as<Undecodable>(decode_message({"12", "1", "5", "3", "1", "1", "abc", "200"}, 178));
    EXPECT_EQ(bad.id, 5);
    // Field numbers count from 0 over the whole message: "12"(0) "1"(1) "5"(2) "3"(3) "1"(4)
    // "1"(5) "abc"(6).
    EXPECT_EQ(bad.text, "cannot decode MARKET_DEPTH: invalid price \"abc\" (field 6)");
    // The fields run out after the time, once the id 11 has been read.
    const auto& short_trade = as<Undecodable>(decode_message({"99", "11", "1", "5"}, 178));
    EXPECT_EQ(short_trade.id, 11);
    EXPECT_THAT(short_trade.text, HasSubstr("TICK_BY_TICK"));
    // "x5" fails as the request id itself, so there is no id to keep.
    const auto& no_id = as<Undecodable>(decode_message({"12", "1", "x5", "3"}, 178));
    EXPECT_EQ(no_id.id, std::nullopt);
    // A NEXT_VALID_ID message with no id field still names its message kind.
    EXPECT_THAT(as<Undecodable>(decode_message({"9", "1"}, 178)).text, HasSubstr("NEXT_VALID_ID"));

    // Unknown or unreadable message ids are none of this client's business.
    EXPECT_TRUE(std::holds_alternative<Ignored>(decode_message({"999", "1", "2"}, 178)));
    EXPECT_TRUE(std::holds_alternative<Ignored>(decode_message({"abc"}, 178)));
    EXPECT_TRUE(std::holds_alternative<Ignored>(decode_message({""}, 178)));
}

// CONTRACT_DATA as a gateway of server version 178 sends it.
const Fields kContract178 = {"10",
                             "7",
                             "ABAT",
                             "STK",
                             "",
                             "0",
                             "",
                             "SMART",
                             "USD",
                             "ABAT",
                             "NMS",
                             "NMS",
                             "531458914",
                             "0.01",
                             "",
                             "ACTIVETIM,AD,LMT,MKT",
                             "SMART,NASDAQ,ARCA",
                             "1",
                             "0",
                             "American Battery Technology Co",
                             "NASDAQ",
                             "",
                             "Industrial",
                             "Environmental Control",
                             "Waste Management",
                             "US/Eastern",
                             "20240102:0400-20240102:2000",
                             "20240102:0930-20240102:1600",
                             "",
                             "",
                             "1",
                             "ISIN",
                             "US02451V3096",
                             "1",
                             "",
                             "",
                             "26,26",
                             "",
                             "COMMON",
                             "0.0001",
                             "0.0001",
                             "100"};
// The same at 163: a version field and a single size field.
const Fields kContract163 = {"10",
                             "8",
                             "7",
                             "ABAT",
                             "STK",
                             "",
                             "0",
                             "",
                             "SMART",
                             "USD",
                             "ABAT",
                             "NMS",
                             "NMS",
                             "531458914",
                             "0.01",
                             "",
                             "ACTIVETIM,AD,LMT,MKT",
                             "SMART,NASDAQ,ARCA",
                             "1",
                             "0",
                             "American Battery Technology Co",
                             "NASDAQ",
                             "",
                             "Industrial",
                             "Environmental Control",
                             "Waste Management",
                             "US/Eastern",
                             "20240102:0400-20240102:2000",
                             "20240102:0930-20240102:1600",
                             "",
                             "",
                             "0",
                             "1",
                             "",
                             "",
                             "26,26",
                             "",
                             "COMMON",
                             "0.0001"};
// At 120: a version field and the size multiplier, nothing from aggregate group on.
const Fields kContract120 = {"10",
                             "8",
                             "7",
                             "ABAT",
                             "STK",
                             "",
                             "150.5",
                             "",
                             "SMART",
                             "USD",
                             "ABAT",
                             "NMS",
                             "NMS",
                             "531458914",
                             "0.01",
                             "1",
                             "",
                             "ACTIVETIM,AD,LMT,MKT",
                             "SMART,NASDAQ,ARCA",
                             "1",
                             "0",
                             "American Battery Technology Co",
                             "NASDAQ",
                             "",
                             "Industrial",
                             "Environmental Control",
                             "Waste Management",
                             "US/Eastern",
                             "20240102:0400-20240102:2000",
                             "20240102:0930-20240102:1600",
                             "",
                             "",
                             "0"};

// Three layouts are covered. From 164 on there is no version field and the request id follows the
// message id. At 163 a version field "8" comes first and there is a single size field. At 120 a
// size multiplier follows the minimum tick and the record ends before the aggregate group. A
// strike of "0" decodes to an engaged 0.0, not to an unset strike.
TEST(TwsIncoming, DecodesContractDataOfEachLayout) {
    struct Case {
        int version;
        const Fields* fields;
        std::optional<double> strike;
    };
    for (const auto& c : {Case{178, &kContract178, 0.0}, Case{164, &kContract178, 0.0},
                          Case{163, &kContract163, 0.0}, Case{120, &kContract120, 150.5}}) {
        const auto& d = as<ContractData>(decode_message(*c.fields, c.version));
        EXPECT_EQ(d.id, 7) << c.version;
        EXPECT_EQ(d.details.long_name, "American Battery Technology Co") << c.version;
        EXPECT_EQ(d.details.industry, "Industrial");
        EXPECT_EQ(d.details.category, "Environmental Control");
        EXPECT_EQ(d.details.subcategory, "Waste Management");
        EXPECT_EQ(d.details.time_zone_id, "US/Eastern");
        EXPECT_EQ(d.details.market_name, "NMS");
        EXPECT_EQ(d.details.contract.symbol, "ABAT");
        EXPECT_EQ(d.details.contract.con_id, 531458914);
        EXPECT_EQ(d.details.contract.primary_exchange, "NASDAQ");
        EXPECT_EQ(d.details.contract.strike, c.strike);
    }
    // Fields a newer gateway adds at the end do not matter.
    auto longer = kContract178;
    // Three extra empty fields at the end still decode as ContractData.
    longer.insert(longer.end(), {"", "", ""});
    EXPECT_TRUE(std::holds_alternative<ContractData>(decode_message(longer, 178)));
    // Read with the wrong layout, or cut short, the record fails with its id.
    EXPECT_EQ(as<Undecodable>(decode_message(kContract178, 163)).id, std::nullopt);
    auto cut = kContract178;
    // Dropping the last field "100" makes the record run short after id 7 was read, so the
    // Undecodable keeps 7.
    cut.pop_back();
    EXPECT_EQ(as<Undecodable>(decode_message(cut, 178)).id, 7);
    // Message 52, version 1, ends the contract-data replies for request 7.
    EXPECT_EQ(as<ContractDataEnd>(decode_message({"52", "1", "7"}, 178)).id, 7);
}

}  // namespace
}  // namespace ladderscope::tws::detail
