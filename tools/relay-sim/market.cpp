/*
 * Simulates one symbol's order book as a fixed row of quote slots per side, driven by random
 * events. State holds the RNG, the slots, the inside prices and a queue of pending messages. Every
 * book change goes through insert, update or remove, which change a slot and queue the matching
 * Depth, so the messages replay the book exactly. next() runs generate until something is queued
 * and returns one message per call, in order.
 */
#include "relay-sim/market.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

namespace ladderscope::relay_sim {

namespace {

// A quote's maker field indexes this list, and the chosen entry becomes the exchange of its Depth
// and snapshot rows.
constexpr std::array<std::string_view, 14> kMakers = {"NSDQ", "ARCA", "EDGX", "BATS", "BYX",
                                                      "IEX",  "MEMX", "NITE", "CDEL", "GSCO",
                                                      "UBSS", "VIRT", "MSCO", "JPMS"};

constexpr std::array<std::string_view, 8> kVenues = {"NASDAQ", "ARCA", "EDGX", "BATS",
                                                     "IEX",    "NYSE", "MEMX", "DRCTEDGE"};

struct Profile {
    std::string_view name_suffix;
    std::string_view industry;
    std::string_view category;
};

// Chosen by symbol hash in contract_info, so a symbol always gets the same profile.
constexpr std::array<Profile, 6> kProfiles = {{
    {"Technology Corp", "Industrial", "Electrical Compon&Equip"},
    {"Systems Inc", "Technology", "Semiconductors"},
    {"Therapeutics Inc", "Consumer, Non-cyclical", "Biotechnology"},
    {"Energy Co", "Energy", "Oil&Gas"},
    {"Financial Corp", "Financial", "Banks"},
    {"Holdings Inc", "Communications", "Internet"},
}};

// Prices are kept as whole ticks and turned into dollars only when a message is built; 1234 ticks,
// for example, gives 12.34.
constexpr double kTick = 0.01;
// The inside never walks below a dollar, which keeps a single tick size believable.
constexpr std::int64_t kFloorTicks = 100;
// When walk does not shift the inside, a spread of this many ticks or more always narrows.
constexpr std::int64_t kMaxSpread = 4;

// Stable across runs and platforms, unlike std::hash.
std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

double round_cents(double v) {
    // For example, 10.126 becomes 1012.6, rounds to 1013 and returns 10.13.
    return std::round(v * 100.0) / 100.0;
}

std::string clock_text() {
    // Local wall-clock time as HH:MM:SS; the 16-byte buffer holds those 8 characters and the
    // terminator.
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

// One resting quote: its price in ticks, its share count and an index into kMakers.
struct Quote {
    std::int64_t ticks = 0;
    std::int64_t size = 0;
    int maker = 0;
};

using Slots = std::vector<std::optional<Quote>>;

enum Op : std::int32_t { kInsert = 0, kUpdate = 1, kDelete = 2 };

}  // namespace

// symbol_hash and rng are initialized from the members declared before them, so the declaration
// order symbol, symbol_hash, rng, depth must stay.
struct Market::State {
    std::string symbol;
    std::uint64_t symbol_hash;
    std::mt19937_64 rng;
    int depth;
    // Every bid is at or below bid_ticks and every ask at or above ask_ticks, at all times
    // between two messages.
    std::int64_t bid_ticks;
    std::int64_t ask_ticks;
    Slots bids;
    Slots asks;
    // Messages made by events but not yet returned by next(); generate draws a new event only
    // while this is empty.
    std::deque<l2::L2Message> pending;
    double total_volume;
    double vwap;

    State(std::string sym, std::uint64_t seed, int slots)
        : symbol(std::move(sym)),
          symbol_hash(fnv1a(symbol)),
          rng(seed ^ symbol_hash),
          depth(std::clamp(slots, 1, kMaxDepth)) {
        // The price belongs to the symbol, so a symbol looks the same whatever the seed.
        bid_ticks = 200 + static_cast<std::int64_t>(symbol_hash % 7800);
        ask_ticks = bid_ticks + 1 + static_cast<std::int64_t>((symbol_hash >> 20) % 3);
        bids.resize(depth);
        asks.resize(depth);
        for (int pos = 0; pos < depth; ++pos) {
            bids[pos] = fresh_quote(true);
            asks[pos] = fresh_quote(false);
        }
        total_volume = static_cast<double>(uniform(50, 3000)) * 1000.0;
        // vwap starts within 2% of the mid; mid 10.00 with a draw of 150, for example, gives 10.15
        // or 9.85.
        vwap = round_cents(mid() * (1.0 + (chance(0.5) ? 1 : -1) * uniform(0, 200) / 10000.0));
    }

    std::int64_t uniform(std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }
    double mid() const { return static_cast<double>(bid_ticks + ask_ticks) / 2.0 * kTick; }

    // About two to three makers share each price.
    int price_levels() const { return std::max(3, depth * 2 / 5); }

    std::int64_t offset() {
        // Distance from the inside in ticks: 0 with probability 0.3, rarer farther out, capped at
        // the last level, so depth 20 allows 0..7.
        const auto k = std::geometric_distribution<std::int64_t>(0.3)(rng);
        return std::min<std::int64_t>(k, price_levels() - 1);
    }

    std::int64_t quote_size() {
        // 85% are round lots of 100 to 3000; otherwise an odd 1 to 99 plus 0 to 1000 in hundreds.
        if (chance(0.85)) return 100 * uniform(1, 30);
        return uniform(1, 99) + 100 * uniform(0, 10);
    }

    Quote fresh_quote(bool bid) {
        Quote q;
        // Bids land at or below the inside bid, never under one tick, and asks at or above the
        // inside ask.
        q.ticks = bid ? std::max<std::int64_t>(1, bid_ticks - offset()) : ask_ticks + offset();
        q.size = quote_size();
        q.maker = static_cast<int>(uniform(0, kMakers.size() - 1));
        return q;
    }

    Slots& side(bool bid) { return bid ? bids : asks; }

    void emit(bool bid, int pos, Op op, const Quote& q) {
        l2::Depth d;
        d.symbol = symbol;
        d.position = pos;
        d.operation = op;
        d.side = bid ? "bid" : "ask";
        d.price = static_cast<double>(q.ticks) * kTick;
        d.size = q.size;
        d.exchange = std::string(kMakers[q.maker]);
        pending.emplace_back(std::move(d));
    }

    void insert(bool bid, int pos, const Quote& q) {
        side(bid)[pos] = q;
        emit(bid, pos, kInsert, q);
    }
    void update(bool bid, int pos, const Quote& q) {
        side(bid)[pos] = q;
        emit(bid, pos, kUpdate, q);
    }
    void remove(bool bid, int pos) {
        auto& slot = side(bid)[pos];
        // An empty slot emits nothing, which lets resize remove every position whatever it holds.
        if (!slot) return;
        const Quote q = *slot;
        slot.reset();
        emit(bid, pos, kDelete, q);
    }

    std::vector<int> positions(bool bid, bool filled) {
        std::vector<int> out;
        const auto& s = side(bid);
        for (int pos = 0; pos < depth; ++pos)
            if (s[pos].has_value() == filled) out.push_back(pos);
        return out;
    }

    // A side is never emptied: a book with a missing side would show no spread at all.
    bool last_on_side(bool bid) { return positions(bid, true).size() <= 1; }

    // from must not be empty, since the draw would then range over 0..-1.
    int pick(const std::vector<int>& from) {
        return from[static_cast<std::size_t>(
            uniform(0, static_cast<std::int64_t>(from.size()) - 1))];
    }

    // The filled slot farthest from the inside.
    std::optional<int> outermost(bool bid) {
        // The lowest bid or highest ask; ties go to the lower position, and the result is nullopt
        // on an empty side.
        std::optional<int> best;
        const auto& s = side(bid);
        for (int pos = 0; pos < depth; ++pos) {
            if (!s[pos]) continue;
            if (!best || (bid ? s[pos]->ticks < s[*best]->ticks : s[pos]->ticks > s[*best]->ticks))
                best = pos;
        }
        return best;
    }

    // The best quote, the highest bid or lowest ask, with ties to the lower position.
    std::optional<int> touch(bool bid) {
        std::optional<int> best;
        const auto& s = side(bid);
        for (int pos = 0; pos < depth; ++pos) {
            if (!s[pos]) continue;
            if (!best || (bid ? s[pos]->ticks > s[*best]->ticks : s[pos]->ticks < s[*best]->ticks))
                best = pos;
        }
        return best;
    }

    // Moves the inside. Quotes of the retreating side that the new inside leaves on the wrong
    // side are fixed before the advancing side quotes its new touch, so the book stays uncrossed
    // after every single message.
    void move_inside(std::int64_t new_bid, std::int64_t new_ask) {
        // The new inside is stored first, because fresh_quote prices the stale quotes against it.
        bid_ticks = new_bid;
        ask_ticks = new_ask;
        // Example: moving bid 1000 / ask 1002 to 1001 / 1003 leaves asks at 1002 stale; they are
        // repriced or deleted before the bid side gets a quote at 1001.
        for (bool bid : {true, false}) {
            auto& s = side(bid);
            for (int pos = 0; pos < depth; ++pos) {
                if (!s[pos]) continue;
                const bool stale = bid ? s[pos]->ticks > bid_ticks : s[pos]->ticks < ask_ticks;
                if (!stale) continue;
                // A stale quote is repriced 70% of the time, and always when it is the last on its
                // side.
                if (chance(0.7) || last_on_side(bid)) {
                    Quote q = *s[pos];
                    q.ticks = fresh_quote(bid).ticks;
                    update(bid, pos, q);
                } else {
                    remove(bid, pos);
                }
            }
        }
        for (bool bid : {true, false}) {
            const std::int64_t inside = bid ? bid_ticks : ask_ticks;
            const auto best = touch(bid);
            // If a quote already sits at the new inside, nothing is added; otherwise one goes into
            // a random empty slot or, when the side is full, over the outermost quote.
            if (best && side(bid)[*best]->ticks == inside) continue;
            Quote q = fresh_quote(bid);
            q.ticks = inside;
            const auto empty = positions(bid, false);
            if (!empty.empty()) {
                insert(bid, pick(empty), q);
            } else if (const auto far = outermost(bid)) {
                update(bid, *far, q);
            }
        }
    }

    void walk() {
        const std::int64_t spread = ask_ticks - bid_ticks;
        // In 75% of calls the whole inside shifts a tick keeping the spread; otherwise it narrows
        // when the spread allows, or else widens.
        if (chance(0.75)) {
            std::int64_t step = chance(0.5) ? 1 : -1;
            // A bid of 100 ticks cannot go to 99, for example, so the shift is forced up.
            if (bid_ticks - 1 < kFloorTicks) step = 1;
            move_inside(bid_ticks + step, ask_ticks + step);
        } else if (spread > 1 && (spread >= kMaxSpread || chance(0.5))) {
            if (chance(0.5))
                move_inside(bid_ticks + 1, ask_ticks);
            else
                move_inside(bid_ticks, ask_ticks - 1);
        } else if (chance(0.5) || bid_ticks - 1 < kFloorTicks) {
            move_inside(bid_ticks, ask_ticks + 1);
        } else {
            move_inside(bid_ticks - 1, ask_ticks);
        }
    }

    void trade() {
        const bool at_bid = chance(0.5);
        const auto best = touch(at_bid);
        // On an empty side nothing trades, and generate draws again.
        if (!best) return;
        Quote& q = *side(at_bid)[*best];
        const std::int64_t size =
            std::min(q.size, chance(0.8) ? 100 * uniform(1, 10) : uniform(1, 99));
        const double price = static_cast<double>(q.ticks) * kTick;

        l2::Trade t;
        t.symbol = symbol;
        t.time = clock_text();
        t.price = price;
        t.size = size;
        t.exchange = std::string(kVenues[static_cast<std::size_t>(uniform(0, kVenues.size() - 1))]);
        pending.emplace_back(std::move(t));

        const double before = total_volume;
        total_volume += static_cast<double>(size);
        // Example: vwap 10.00 over 1000 shares plus 100 at 10.11 gives (10000 + 1011) / 1100 =
        // 10.01.
        vwap = (vwap * before + price * static_cast<double>(size)) / total_volume;
        l2::RtVolume v;
        v.symbol = symbol;
        v.total_volume = total_volume;
        v.vwap = vwap;
        pending.emplace_back(std::move(v));

        // The Trade and RtVolume are queued ahead of any book change. In 40% of cases the book
        // stays as it was; otherwise a full fill deletes the quote unless it is the last one,
        // which is refilled with a new size instead, and a partial fill lowers the size.
        if (!chance(0.6)) return;
        if (size >= q.size && !last_on_side(at_bid)) {
            remove(at_bid, *best);
        } else if (size >= q.size) {
            Quote refill = q;
            refill.size = quote_size();
            update(at_bid, *best, refill);
        } else {
            Quote left = q;
            left.size -= size;
            update(at_bid, *best, left);
        }
    }

    void churn(bool bid) {
        const auto empty = positions(bid, false);
        const auto filled = positions(bid, true);
        // With depth 20, for example, a side holding 10 or fewer quotes is thin and gets an insert
        // whenever it has a gap.
        const bool thin = static_cast<int>(filled.size()) <= depth / 2;
        if (filled.empty() || (!empty.empty() && (thin || chance(0.5)))) {
            insert(bid, pick(empty), fresh_quote(bid));
            return;
        }
        // The one draw r chooses both a delete (below 0.2) and a resize over a reprice (below
        // 0.75); a delete barred by thinness or the last quote falls through to a resize.
        const double r = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        if (r < 0.2 && !thin && !last_on_side(bid)) {
            remove(bid, pick(filled));
            return;
        }
        int pos = pick(filled);
        Quote q = *side(bid)[pos];
        if (r < 0.75) {
            // A cut removes whole hundreds, up to half the size, so 1000 loses 100..500; otherwise
            // 100..1000 are added, and the result is at least 1.
            const std::int64_t change = q.size >= 200 && chance(0.5)
                                            ? -100 * uniform(1, q.size / 200)
                                            : 100 * uniform(1, 10);
            q.size = std::max<std::int64_t>(1, q.size + change);
        } else {
            if (chance(0.5)) {
                if (const auto far = outermost(bid)) pos = *far;
                q = *side(bid)[pos];
            }
            // Only the price comes from the fresh quote; the size and maker stay.
            q.ticks = fresh_quote(bid).ticks;
        }
        update(bid, pos, q);
    }

    void generate() {
        // Draws events until one queues a message: 4% walk, 8% trade, 88% churn on a random side.
        while (pending.empty()) {
            const double r = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
            if (r < 0.04)
                walk();
            else if (r < 0.12)
                trade();
            else
                churn(chance(0.5));
        }
    }

    void resize(int slots) {
        slots = std::clamp(slots, 1, kMaxDepth);
        // Slots past the new depth are deleted while the vectors still have their old size, and
        // only then truncated.
        if (slots < depth) {
            for (int pos = slots; pos < depth; ++pos) {
                remove(true, pos);
                remove(false, pos);
            }
            bids.resize(slots);
            asks.resize(slots);
            depth = slots;
        } else if (slots > depth) {
            const int old = depth;
            // depth is raised first, so the new slots count as part of the book from here on.
            depth = slots;
            bids.resize(slots);
            asks.resize(slots);
            for (int pos = old; pos < depth; ++pos) {
                insert(true, pos, fresh_quote(true));
                insert(false, pos, fresh_quote(false));
            }
        }
    }

    std::vector<l2::SnapshotEntry> rows(bool bid) const {
        std::vector<l2::SnapshotEntry> out;
        const auto& s = bid ? bids : asks;
        for (int pos = 0; pos < depth; ++pos) {
            if (!s[pos]) continue;
            l2::SnapshotEntry e;
            e.position = pos;
            e.side = bid ? "bid" : "ask";
            e.price = static_cast<double>(s[pos]->ticks) * kTick;
            e.size = s[pos]->size;
            e.exchange = std::string(kMakers[s[pos]->maker]);
            out.push_back(std::move(e));
        }
        return out;
    }
};

Market::Market(std::string symbol, std::uint64_t seed, int depth)
    : s_(std::make_unique<State>(std::move(symbol), seed, depth)) {}
// Defined here, where State is complete, because unique_ptr needs the full type to destroy it.
Market::Market(Market&&) noexcept = default;
Market& Market::operator=(Market&&) noexcept = default;
Market::~Market() = default;

const std::string& Market::symbol() const {
    return s_->symbol;
}
int Market::depth() const {
    return s_->depth;
}

l2::ContractInfo Market::contract_info() const {
    const Profile& p = kProfiles[s_->symbol_hash % kProfiles.size()];
    l2::ContractInfo info;
    info.symbol = s_->symbol;
    info.long_name = s_->symbol + " " + std::string(p.name_suffix);
    info.industry = std::string(p.industry);
    info.category = std::string(p.category);
    return info;
}

l2::Snapshot Market::snapshot() const {
    l2::Snapshot snap;
    snap.symbol = s_->symbol;
    snap.bids = s_->rows(true);
    snap.asks = s_->rows(false);
    return snap;
}

l2::Luld Market::luld() const {
    const double mid = s_->mid();
    // Tier 2 bands: 10 % at 3 dollars and above, 20 % below.
    const double band = mid >= 3.0 ? 0.10 : 0.20;
    l2::Luld l;
    l.symbol = s_->symbol;
    // Example: mid 50.00 gives 55.00 and 45.00, and mid 2.00 gives 2.40 and 1.60.
    l.limit_up = round_cents(mid * (1.0 + band));
    l.limit_down = round_cents(mid * (1.0 - band));
    // The indicator is always set, so the encoded luld envelope always carries four fields.
    l.indicator = "Intra-Day Update";
    return l;
}

l2::L2Message Market::next() {
    // Messages queued by earlier events or by set_depth come out before any new event is drawn.
    s_->generate();
    l2::L2Message m = std::move(s_->pending.front());
    s_->pending.pop_front();
    return m;
}

void Market::set_depth(int slots) {
    s_->resize(slots);
}

}  // namespace ladderscope::relay_sim
