/*
 * Builds the field lists for outgoing gateway requests and turns incoming field lists into the
 * `Incoming` variant. Each encoder adds or leaves out fields by `server_version`. When the server
 * is too old for a requested feature, the encoder returns an `Error` instead of quietly dropping
 * the feature. `decode_message` reads the message id and decodes error, next-valid-id and
 * managed-accounts messages itself. It hands data messages to `decode_routed`, which reads the
 * request id first, so a later decode failure becomes an `Undecodable` that still names the
 * request it belongs to. A failure before the id is known yields an `Undecodable` with no id.
 */
#include "tws/detail/messages.hpp"

#include <fmt/format.h>

namespace ladderscope::tws::detail {

namespace {

// Outgoing message ids and their own versions.
constexpr int kReqMktData = 1;
constexpr int kReqMktDataVersion = 11;
constexpr int kCancelMktData = 2;
constexpr int kCancelMktDataVersion = 2;
constexpr int kReqContractDetails = 9;
constexpr int kReqContractDetailsVersion = 8;
constexpr int kReqMktDepth = 10;
constexpr int kReqMktDepthVersion = 5;
constexpr int kCancelMktDepth = 11;
constexpr int kCancelMktDepthVersion = 1;
constexpr int kStartApi = 71;
constexpr int kStartApiVersion = 2;
// Tick-by-tick messages have no version constant; their request is the message id followed
// directly by the request id.
constexpr int kReqTickByTick = 97;
constexpr int kCancelTickByTick = 98;

// Tick-by-tick kinds that carry a trade.
constexpr std::int32_t kTickLast = 1;
constexpr std::int32_t kTickAllLast = 2;

// Writes the twelve contract fields in the shared wire order used by market data, tick-by-tick and
// contract details requests. `encode_market_depth` lists them itself because its primary exchange
// field depends on the server version.
void append_contract(Fields& out, const Contract& c) {
    out.push_back(field(c.con_id));
    out.push_back(c.symbol);
    out.push_back(c.sec_type);
    out.push_back(c.last_trade_date_or_contract_month);
    out.push_back(field(c.strike));
    out.push_back(c.right);
    out.push_back(c.multiplier);
    out.push_back(c.exchange);
    out.push_back(c.primary_exchange);
    out.push_back(c.currency);
    out.push_back(c.local_symbol);
    out.push_back(c.trading_class);
}

}  // namespace

// For example, required 150 and actual 140 for "SMART depth" gives "server version 150 required,
// got 140: SMART depth".
Error version_required(int required, int actual, std::string_view feature) {
    return Error(fmt::format("server version {} required, got {}: {}", required, actual, feature));
}

// Message id, version and client id. From `kCapabilities` on, a fourth, empty field is added.
Fields encode_start_api(int server_version, std::int32_t client_id) {
    Fields out{field(kStartApi), field(kStartApiVersion), field(client_id)};
    if (server_version >= version::kCapabilities) out.emplace_back();  // no optional capabilities
    return out;
}

// Refuses a SMART request on an older server rather than sending plain depth in its place.
Expected<Fields, Error> encode_market_depth(int server_version, std::int32_t id, const Contract& c,
                                            std::int32_t rows, bool smart_depth) {
    if (smart_depth && server_version < version::kSmartDepth)
        return unexpected(version_required(version::kSmartDepth, server_version, "SMART depth"));
    Fields out{field(kReqMktDepth),
               field(kReqMktDepthVersion),
               field(id),
               field(c.con_id),
               c.symbol,
               c.sec_type,
               c.last_trade_date_or_contract_month,
               field(c.strike),
               c.right,
               c.multiplier,
               c.exchange};
    // Older servers expect currency right after exchange, so primary exchange is sent only from
    // `kMktDepthPrimaryExchange` on.
    if (server_version >= version::kMktDepthPrimaryExchange) out.push_back(c.primary_exchange);
    out.push_back(c.currency);
    out.push_back(c.local_symbol);
    out.push_back(c.trading_class);
    out.push_back(field(rows));
    // The smart flag field is present whenever the server knows it, even when false, because the
    // server expects that many fields.
    if (server_version >= version::kSmartDepth) out.push_back(field(smart_depth));
    out.emplace_back();  // no depth options
    return out;
}

// Carries the smart flag under the same version rule as the request, so the cancel matches the
// request's field layout.
Fields encode_cancel_market_depth(int server_version, std::int32_t id, bool smart_depth) {
    Fields out{field(kCancelMktDepth), field(kCancelMktDepthVersion), field(id)};
    if (server_version >= version::kSmartDepth) out.push_back(field(smart_depth));
    return out;
}

Expected<Fields, Error> encode_tick_by_tick(int server_version, std::int32_t id, const Contract& c,
                                            const std::string& tick_type,
                                            std::int32_t number_of_ticks, bool ignore_size) {
    // Tick-by-tick needs `kTickByTick`. Non-default tick count or ignore-size also needs
    // `kTickByTickIgnoreSize`.
    if (server_version < version::kTickByTick)
        return unexpected(
            version_required(version::kTickByTick, server_version, "tick-by-tick data"));
    // Older gateways have no fields for these; leaving them out would change the request.
    if ((number_of_ticks != 0 || ignore_size) && server_version < version::kTickByTickIgnoreSize)
        return unexpected(version_required(version::kTickByTickIgnoreSize, server_version,
                                           "number of ticks and ignore size in tick-by-tick data"));
    Fields out{field(kReqTickByTick), field(id)};
    append_contract(out, c);
    out.push_back(tick_type);
    // On newer servers both fields are always written, with their zero or false defaults when
    // unused.
    if (server_version >= version::kTickByTickIgnoreSize) {
        out.push_back(field(number_of_ticks));
        out.push_back(field(ignore_size));
    }
    return out;
}

Fields encode_cancel_tick_by_tick(std::int32_t id) {
    return {field(kCancelTickByTick), field(id)};
}

Expected<Fields, Error> encode_market_data(int server_version, std::int32_t id, const Contract& c,
                                           const std::string& generic_tick_list, bool snapshot,
                                           bool regulatory_snapshot) {
    // Same pattern as SMART depth: a regulatory snapshot on an old server is an error, but `false`
    // simply omits the field.
    if (regulatory_snapshot && server_version < version::kRegulatorySnapshot)
        return unexpected(
            version_required(version::kRegulatorySnapshot, server_version, "regulatory snapshot"));
    Fields out{field(kReqMktData), field(kReqMktDataVersion), field(id)};
    append_contract(out, c);
    out.push_back(field(false));  // no delta-neutral contract
    out.push_back(generic_tick_list);
    out.push_back(field(snapshot));
    if (server_version >= version::kRegulatorySnapshot) out.push_back(field(regulatory_snapshot));
    out.emplace_back();  // no market data options
    return out;
}

Fields encode_cancel_market_data(std::int32_t id) {
    return {field(kCancelMktData), field(kCancelMktDataVersion), field(id)};
}

// After the contract come include-expired (false) and an empty security id type and id. From
// `kIssuerId` on, an empty issuer id is appended.
Fields encode_contract_details(int server_version, std::int32_t id, const Contract& c) {
    Fields out{field(kReqContractDetails), field(kReqContractDetailsVersion), field(id)};
    append_contract(out, c);
    out.push_back(field(false));  // include expired
    out.emplace_back();           // security id type
    out.emplace_back();           // security id
    if (server_version >= version::kIssuerId) out.emplace_back();
    return out;
}

// Returns a plain string error. A negative version is read as a redirect, and its target is taken
// straight from the second field, empty when absent.
Expected<ServerHello, std::string> decode_server_hello(const Fields& fields) {
    if (fields.empty()) return unexpected(std::string("empty server version reply"));
    ServerHello hello;
    try {
        FieldReader r(fields);
        hello.server_version = r.read_int("server version");
        if (hello.server_version < 0) {
            const std::string target = fields.size() > 1 ? fields[1] : std::string();
            return unexpected(fmt::format(
                "gateway redirects the connection to {}, which this client does not follow",
                target));
        }
        hello.connection_time = r.read_string("connection time");
    } catch (const DecodeError& e) {
        return unexpected(fmt::format("bad server version reply: {}", e.what()));
    }
    // The range check runs after parsing, so a well-formed but unsupported version gets its own
    // message instead of a decode error.
    if (hello.server_version < kMinClientVersion || hello.server_version > kMaxClientVersion)
        return unexpected(fmt::format("gateway answered with server version {}, outside v{}..{}",
                                      hello.server_version, kMinClientVersion, kMaxClientVersion));
    return hello;
}

namespace {

// Reads only the id, code and message after the version field; any later fields stay unread.
ErrorMessage decode_error(FieldReader& r) {
    r.skip(1, "version");
    ErrorMessage e;
    e.id = r.read_int("request id");
    e.code = r.read_int("error code");
    e.message = r.read_string("error message");
    // An advanced-reject JSON may follow; nothing here needs it.
    return e;
}

// The tick and depth decoders start after `decode_routed` has consumed the version and request id,
// and read the rest in wire order.
PriceTick decode_tick_price(FieldReader& r) {
    PriceTick t;
    t.tick_type = r.read_int("tick type");
    t.price = r.read_double("price");
    t.size = r.read_double("size");
    t.attr_mask = r.read_int("attribute mask");
    return t;
}

SizeTick decode_tick_size(FieldReader& r) {
    SizeTick t;
    t.tick_type = r.read_int("tick type");
    t.size = r.read_double("size");
    return t;
}

GenericTick decode_tick_generic(FieldReader& r) {
    GenericTick t;
    t.tick_type = r.read_int("tick type");
    t.value = r.read_double("value");
    return t;
}

StringTick decode_tick_string(FieldReader& r) {
    StringTick t;
    t.tick_type = r.read_int("tick type");
    t.value = r.read_string("value");
    return t;
}

DepthRow decode_depth(FieldReader& r) {
    DepthRow d;
    d.position = r.read_int("position");
    d.operation = r.read_int("operation");
    d.side = r.read_int("side");
    d.price = r.read_double("price");
    d.size = r.read_double("size");
    return d;
}

// Same as plain depth with a market maker after the position. The smart depth flag is present only
// from `kSmartDepth` on, otherwise it keeps its default.
L2DepthRow decode_depth_l2(FieldReader& r, int server_version) {
    L2DepthRow d;
    d.position = r.read_int("position");
    d.market_maker = r.read_string("market maker");
    d.operation = r.read_int("operation");
    d.side = r.read_int("side");
    d.price = r.read_double("price");
    d.size = r.read_double("size");
    if (server_version >= version::kSmartDepth) d.smart_depth = r.read_bool("smart depth flag");
    return d;
}

// Reads fields strictly in wire order, skipping those not kept. Each skip count must match the
// server version exactly, or every later field shifts and is read as the wrong thing.
ContractDetails decode_contract_data(FieldReader& r, int server_version) {
    ContractDetails d;
    Contract& c = d.contract;
    c.symbol = r.read_string("symbol");
    c.sec_type = r.read_string("security type");
    c.last_trade_date_or_contract_month = r.read_string("last trade date");
    // Read as an optional double, so an empty strike field does not throw.
    c.strike = r.read_optional_double("strike");
    c.right = r.read_string("right");
    c.exchange = r.read_string("exchange");
    c.currency = r.read_string("currency");
    c.local_symbol = r.read_string("local symbol");
    d.market_name = r.read_string("market name");
    c.trading_class = r.read_string("trading class");
    c.con_id = r.read_int("contract id");
    r.skip(1, "minimum tick");
    // Size multiplier exists only from `kMdSizeMultiplier` up to, but not including,
    // `kFractionalSizes`.
    if (server_version >= version::kMdSizeMultiplier && server_version < version::kFractionalSizes)
        r.skip(1, "size multiplier");
    c.multiplier = r.read_string("multiplier");
    r.skip(4, "order types, valid exchanges, price magnifier, underlying contract id");
    d.long_name = r.read_string("long name");
    c.primary_exchange = r.read_string("primary exchange");
    r.skip(1, "contract month");
    d.industry = r.read_string("industry");
    d.category = r.read_string("category");
    d.subcategory = r.read_string("subcategory");
    d.time_zone_id = r.read_string("time zone");
    r.skip(4, "trading hours, liquid hours, EV rule, EV multiplier");
    // Each security id is a pair of fields, so a count of 2 skips 4 fields. A negative count is
    // rejected before the cast, which would otherwise turn it into a huge skip.
    const auto sec_ids = r.read_int("security id count");
    if (sec_ids < 0) throw DecodeError(fmt::format("negative security id count {}", sec_ids));
    r.skip(2 * static_cast<std::size_t>(sec_ids), "security id");
    if (server_version >= version::kAggGroup) r.skip(1, "aggregate group");
    if (server_version >= version::kUnderlyingInfo) r.skip(2, "underlying symbol and type");
    if (server_version >= version::kMarketRules) r.skip(1, "market rule ids");
    if (server_version >= version::kRealExpirationDate) r.skip(1, "real expiration date");
    if (server_version >= version::kStockType) r.skip(1, "stock type");
    // From `kSizeRules` on, three size-rule fields replace the single size minimum tick field read
    // between `kFractionalSizes` and `kSizeRules`.
    if (server_version >= version::kSizeRules)
        r.skip(3, "size rules");
    else if (server_version >= version::kFractionalSizes)
        r.skip(1, "size minimum tick");
    return d;
}

// The first switch consumes the version field where the message has one. Contract data carries it
// only below `kSizeRules`, and tick-by-tick never does. The request id is read outside the try, so
// failing to read it escapes to `decode_message` and yields an `Undecodable` with no id.
Incoming decode_routed(int message_id, FieldReader& r, int server_version) {
    switch (message_id) {
        case in::kTickPrice:
        case in::kTickSize:
        case in::kTickGeneric:
        case in::kTickString:
        case in::kMarketDepth:
        case in::kMarketDepthL2:
        case in::kContractDataEnd:
            r.skip(1, "version");
            break;
        case in::kContractData:
            if (server_version < version::kSizeRules) r.skip(1, "version");
            break;
        default:
            break;
    }
    const std::int32_t id = r.read_int("request id");
    // From here on a `DecodeError` becomes an `Undecodable` that carries the id, so the connection
    // can fail just that request.
    try {
        switch (message_id) {
            case in::kTickPrice:
                return Routed<PriceTick>{id, decode_tick_price(r)};
            case in::kTickSize:
                return Routed<SizeTick>{id, decode_tick_size(r)};
            case in::kTickGeneric:
                return Routed<GenericTick>{id, decode_tick_generic(r)};
            case in::kTickString:
                return Routed<StringTick>{id, decode_tick_string(r)};
            case in::kMarketDepth:
                return Routed<DepthRow>{id, decode_depth(r)};
            case in::kMarketDepthL2:
                return Routed<L2DepthRow>{id, decode_depth_l2(r, server_version)};
            case in::kContractData:
                return ContractData{id, decode_contract_data(r, server_version)};
            case in::kContractDataEnd:
                return ContractDataEnd{id};
            case in::kTickByTick: {
                Trade t;
                t.tick_type = r.read_int("tick type");
                // Any other tick type is returned as `Ignored` before the rest of its fields are
                // read.
                if (t.tick_type != kTickLast && t.tick_type != kTickAllLast) return Ignored{};
                // The time field is whole seconds counted from the system clock's epoch.
                t.time = std::chrono::sys_seconds(std::chrono::seconds(r.read_int64("time")));
                t.price = r.read_double("price");
                t.size = r.read_double("size");
                // Bit 0 sets `past_limit` and bit 1 sets `unreported`. A mask of 3 sets both, and
                // 2 sets only `unreported`.
                const auto mask = r.read_int("attribute mask");
                t.past_limit = (mask & 1) != 0;
                t.unreported = (mask & 2) != 0;
                t.exchange = r.read_string("exchange");
                t.special_conditions = r.read_string("special conditions");
                return Routed<Trade>{id, std::move(t)};
            }
            default:
                return Ignored{};
        }
    } catch (const DecodeError& e) {
        return Undecodable{id, e.what()};
    }
}

// Used only to prefix decode error text. Ids without a case get the generic "message".
const char* message_name(int message_id) {
    switch (message_id) {
        case in::kTickPrice:
            return "TICK_PRICE";
        case in::kTickSize:
            return "TICK_SIZE";
        case in::kErrMsg:
            return "ERR_MSG";
        case in::kNextValidId:
            return "NEXT_VALID_ID";
        case in::kContractData:
            return "CONTRACT_DATA";
        case in::kMarketDepth:
            return "MARKET_DEPTH";
        case in::kMarketDepthL2:
            return "MARKET_DEPTH_L2";
        case in::kManagedAccts:
            return "MANAGED_ACCTS";
        case in::kTickGeneric:
            return "TICK_GENERIC";
        case in::kTickString:
            return "TICK_STRING";
        case in::kContractDataEnd:
            return "CONTRACT_DATA_END";
        case in::kTickByTick:
            return "TICK_BY_TICK";
        default:
            return "message";
    }
}

}  // namespace

// A first field that is not an integer gives `Ignored`, not `Undecodable`, because nothing
// identifies what the message was.
Incoming decode_message(const Fields& fields, int server_version) {
    FieldReader r(fields);
    int message_id = 0;
    try {
        message_id = r.read_int("message id");
    } catch (const DecodeError&) {
        return Ignored{};  // not a message of this protocol version; nothing to route it to
    }
    try {
        switch (message_id) {
            case in::kErrMsg:
                return decode_error(r);
            // Next valid id and managed accounts both skip a version field before their single
            // value.
            case in::kNextValidId:
                r.skip(1, "version");
                return NextValidId{r.read_int64("order id")};
            case in::kManagedAccts:
                r.skip(1, "version");
                return ManagedAccounts{r.read_string("accounts")};
            case in::kTickPrice:
            case in::kTickSize:
            case in::kTickGeneric:
            case in::kTickString:
            case in::kMarketDepth:
            case in::kMarketDepthL2:
            case in::kContractData:
            case in::kContractDataEnd:
            case in::kTickByTick: {
                // Prefixes the inner error with the message name, so a price tick failure reads
                // "cannot decode TICK_PRICE: …".
                auto decoded = decode_routed(message_id, r, server_version);
                if (auto* bad = std::get_if<Undecodable>(&decoded))
                    bad->text =
                        fmt::format("cannot decode {}: {}", message_name(message_id), bad->text);
                return decoded;
            }
            default:
                return Ignored{};
        }
    } catch (const DecodeError& e) {
        return Undecodable{std::nullopt,
                           fmt::format("cannot decode {}: {}", message_name(message_id), e.what())};
    }
}

}  // namespace ladderscope::tws::detail
