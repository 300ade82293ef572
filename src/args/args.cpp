/*
 * Declares every command-line argument once in a table and drives CLI11 from it. define_arguments
 * registers each entry as a flag or as a validated option. settle_words walks the raw words first,
 * rejecting or rewriting forms CLI11 would accept or misread. After the parse, args_from_matches
 * reads each field back as text and converts it with the same readers the validators used.
 * parse_args_from ties these steps together and turns CLI11's help, version and errors into an
 * ArgsExit, which parse_args prints before exiting the process. Every field looked up by name must
 * be in the table, or find_field throws.
 */
#include "args/args.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <CLI/CLI.hpp>

namespace ladderscope::args {
namespace {

// How an argument's text is checked and converted: Text is taken as is, Int32 and Port are signed
// decimals within their ranges, Size is an unsigned 64-bit decimal, and Switch is a flag that
// takes no value.
enum class Rule { Text, Int32, Port, Size, Switch };

// One command-line argument. `field` is the Args member name with underscores, and the option's
// long name and value name are both derived from it.
struct Declaration {
    std::string_view field;
    std::string help;
    Rule rule;
    std::optional<std::string> default_text;  // absent: the field is optional
    bool positional = false;
};

// Built once, on the first call. define_arguments registers the entries in this order.
const std::vector<Declaration>& declarations() {
    static const std::vector<Declaration> table = [] {
        const std::string tunnel_host_help = "Backend IBKR host for tunnel (e.g. " +
                                             std::string{kExampleTunnelGateway} +
                                             ") \u2014 required for --protocol quic-tunnel";
        // Switches default to the text "false", which read_switch accepts, so switch_of always has
        // a value to convert.
        const std::string no = "false";
        return std::vector<Declaration>{
            {"symbol", "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted",
             Rule::Text, std::nullopt, true},
            {"host", "IBKR host (only needed for direct/quic-tunnel modes)", Rule::Text,
             std::nullopt},
            {"port", "IBKR port (only needed for direct/quic-tunnel modes)", Rule::Port,
             std::nullopt},
            {"client_id", "IBKR client ID", Rule::Int32, std::to_string(kDefaultClientId)},
            {"ibkr_rows", "Number of depth rows to request from IBKR", Rule::Int32,
             std::to_string(kDefaultIbkrRows)},
            {"depth", "Initial display depth (runtime-adjustable with +/- keys)", Rule::Size,
             std::to_string(kDefaultDepth)},
            {"luld_enabled", "Enable LULD price band display on startup", Rule::Switch, no},
            {"chart", "Enable price chart on startup", Rule::Switch, no},
            {"remote", "Remote WebSocket URL for L2 relay", Rule::Text,
             std::string{kDefaultRemote}},
            {"api_key",
             "API key for tidelark-api WebSocket endpoints (LULD and remote L2) Can also embed "
             "in the URL as ?api_key=<key>",
             Rule::Text, std::nullopt},
            {"direct",
             "Connect directly to IBKR TWS/Gateway instead of via the tidelark-api relay. Use "
             "this when the relay is unavailable",
             Rule::Switch, no},
            {"quic_url", "QUIC URL for L2 relay (quic://host:port)", Rule::Text,
             std::string{kDefaultQuicUrl}},
            {"protocol",
             "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or \"direct\" "
             "(IBKR)",
             Rule::Text, std::string{kDefaultProtocol}},
            {"tunnel_quic_url",
             "QUIC URL for tunnel transport (quic://host:port) \u2014 used only with --protocol "
             "quic-tunnel",
             Rule::Text, std::string{kDefaultTunnelQuicUrl}},
            {"tunnel_ibkr_host", tunnel_host_help, Rule::Text, std::nullopt},
            {"log_level", "Log level (trace, debug, info, warn, error)", Rule::Text,
             std::string{kDefaultLogLevel}},
            {"log_file", "Log file path", Rule::Text, std::string{kDefaultLogFile}},
        };
    }();
    return table;
}

// Underscores become dashes, e.g. "log_file" becomes "--log-file".
std::string long_name(std::string_view field) {
    std::string name = "--";
    for (char c : field) name += c == '_' ? '-' : c;
    return name;
}

// ASCII-only upper-casing for value names, e.g. "log_file" becomes "LOG_FILE"; underscores stay.
std::string upper(std::string_view field) {
    std::string name;
    for (char c : field) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return name;
}

// Compares the name without its dashes, e.g. "quic-url" finds quic_url. The positional is skipped,
// so "--symbol" names no option.
const Declaration* find_by_long_name(std::string_view name) {
    for (const auto& d : declarations()) {
        if (!d.positional && long_name(d.field).substr(2) == name) return &d;
    }
    return nullptr;
}

// Fields are looked up only by name from this file's own code, so an unknown field is a
// programming error. It is thrown as logic_error and is not reported as a user mistake.
const Declaration& find_field(std::string_view field) {
    for (const auto& d : declarations()) {
        if (d.field == field) return d;
    }
    throw std::logic_error("undeclared argument " + std::string{field});
}

// Exactly an optional sign (when allowed) and one or more ASCII digits; the magnitude must fit.
// The parser's own conversions accept hex, exponents, digit separators and spaces, which the
// command line does not.
bool read_decimal(std::string_view text, bool allow_minus, bool& negative, std::uint64_t& value) {
    negative = false;
    // A leading '+' is always allowed, but '-' only for signed rules, so "-5" fails as a Size.
    if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Text with no digits fails, whether empty or a lone sign such as "+" or "-".
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects before multiplying when value*10+digit would pass 2^64-1. For example,
        // 18446744073709551615 is accepted, but a last digit of 6 instead of 5 fails here.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

std::optional<std::int64_t> read_signed(std::string_view text, std::int64_t lo, std::int64_t hi) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!read_decimal(text, true, negative, magnitude)) return std::nullopt;
    // Every bound here lies well inside int64, so a magnitude beyond 2^32 is out of range.
    if (magnitude > (std::uint64_t{1} << 32)) return std::nullopt;
    // The magnitude is at most 2^32 here, so negating it as int64 cannot overflow; e.g.
    // "-2147483648" gives kI32Min.
    const auto v =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> read_size(std::string_view text) {
    bool negative = false;
    std::uint64_t value = 0;
    if (!read_decimal(text, false, negative, value)) return std::nullopt;
    // Minus is not allowed for this reader, so `negative` is always false and is ignored.
    return value;
}

// Only the two exact texts that value_text produces for a switch are accepted.
std::optional<bool> read_switch(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kPortMax = std::numeric_limits<std::uint16_t>::max();

// Empty when the text passes the rule, otherwise why it does not.
std::string rejection(Rule rule, const std::string& text) {
    switch (rule) {
        // Text accepts anything. Switches get no validator in define_arguments, so they only reach
        // this case if that changes.
        case Rule::Text:
        case Rule::Switch:
            return {};
        case Rule::Int32:
            if (read_signed(text, kI32Min, kI32Max)) return {};
            return "invalid value '" + text + "': expected a decimal integer from " +
                   std::to_string(kI32Min) + " to " + std::to_string(kI32Max);
        case Rule::Port:
            if (read_signed(text, 0, kPortMax)) return {};
            return "invalid value '" + text + "': expected a decimal integer from 0 to " +
                   std::to_string(kPortMax);
        case Rule::Size:
            if (read_size(text)) return {};
            return "invalid value '" + text + "': expected decimal digits (optionally after '+') " +
                   "up to " + std::to_string(std::numeric_limits<std::uint64_t>::max());
    }
    // Reached only if `rule` holds a value outside the enum.
    return {};
}

class HelpFormatter final : public CLI::Formatter {
  public:
    // The positional is shown by its value name, as the options are.
    std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
        if (is_positional) return opt->get_type_name();
        return CLI::Formatter::make_option_name(opt, is_positional);
    }
    // A switch's "=false" would read as an invitation to write --chart=false.
    std::string make_option_opts(const CLI::Option* opt) const override {
        // An expected maximum of zero marks a flag. The positional also drops these columns,
        // because its name column already shows its value name.
        if (opt->get_positional() || opt->get_expected_max() == 0) return {};
        return CLI::Formatter::make_option_opts(opt);
    }
};

// A word that names one of the options, the parser's own help and version included, with or
// without "=value".
bool names_an_option(const std::string& word) {
    // "-h" is checked by hand because it is not a long form.
    if (word == "-h") return true;
    std::string name;
    std::string value;
    // Words that are not a long option, such as "-5" or "ABAT", name no option.
    if (!CLI::detail::split_long(word, name, value)) return false;
    return find_by_long_name(name) != nullptr || name == "help" || name == "version";
}

// CLI11 lets a switch take "=true" (and "={}") despite disable_flag_override, reads "--opt="
// as a request for the next word, and hands a value option the next word even when that word
// is another option. All three are settled here, before CLI11 sees the words, by walking them
// the way CLI11 will: a value option takes the next word unless it names an option, so that
// "--log-file --chart" is a missing value and not a file named "--chart". Other words that
// start with "-", such as "-5", stay values. A repeated option is caught here too, for a
// clearer message than CLI11's count check.
std::vector<std::string> settle_words(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    // One spare slot for the extra empty word that an "--opt=" expands into.
    out.reserve(words.size() + 1);
    std::vector<const Declaration*> given;
    const Declaration* value_pending = nullptr;
    bool positional_only = false;
    for (const auto& word : words) {
        // After "--", every word passes through untouched, even one that looks like an option.
        if (positional_only) {
            out.push_back(word);
            continue;
        }
        if (value_pending != nullptr) {
            // For example, "--log-file --chart" fails here as a missing LOG_FILE value instead of
            // taking "--chart" as the file.
            if (names_an_option(word)) {
                throw CLI::ArgumentMismatch::TypedAtLeast(long_name(value_pending->field), 1,
                                                          upper(value_pending->field));
            }
            value_pending = nullptr;
            out.push_back(word);
            continue;
        }
        if (word == "--") {
            positional_only = true;
            out.push_back(word);
            continue;
        }
        std::string name;
        std::string value;
        const Declaration* d = nullptr;
        // Unknown long options, short words and plain values are passed on for CLI11 to judge.
        if (CLI::detail::split_long(word, name, value)) d = find_by_long_name(name);
        if (d == nullptr) {
            out.push_back(word);
            continue;
        }
        // Repeats are detected by declaration and not by text, so "--log-file a --log-file=b" is
        // caught even though the words differ.
        if (std::find(given.begin(), given.end(), d) != given.end()) {
            throw CLI::ArgumentMismatch("--" + name + ": may be given only once");
        }
        given.push_back(d);
        // Tested on the whole word because `value` is empty both for "--opt" and for "--opt=".
        const bool has_equals = word.find('=') != std::string::npos;
        if (d->rule == Rule::Switch) {
            if (has_equals) {
                throw CLI::ArgumentMismatch("--" + name + ": takes no value, but was given '" +
                                            value + "'");
            }
            out.push_back(word);
        } else if (!has_equals) {
            value_pending = d;
            out.push_back(word);
        } else if (value.empty()) {
            out.push_back("--" + name);
            out.emplace_back();
        } else {
            out.push_back(word);
        }
    }
    return out;
}

// Each declaration was registered under this same name, so the lookup always finds it. A
// multi-option policy of Throw leaves at most one result.
std::optional<std::string> given_text(const CLI::App& app, const Declaration& d) {
    const CLI::Option* opt =
        app.get_option(d.positional ? std::string{d.field} : long_name(d.field));
    if (opt->count() == 0) return std::nullopt;
    return opt->results().front();
}

// The given text, or else the default text; both pass the same rule.
std::optional<std::string> value_text(const CLI::App& app, std::string_view field) {
    const Declaration& d = find_field(field);
    auto text = given_text(app, d);
    // A switch's given text is ignored: presence means true, and absence falls back to the "false"
    // default.
    if (d.rule == Rule::Switch) return text ? std::string{"true"} : d.default_text;
    return text ? text : d.default_text;
}

// Called only for fields that have a default, so the dereference always has a value.
std::string text_of(const CLI::App& app, std::string_view field) {
    return *value_text(app, field);
}

// The validator already ran the same reader on the same text, so an empty result here means the
// rule and the reader disagree.
template <class T>
T checked(const std::optional<T>& v, std::string_view field) {
    if (!v) throw std::logic_error("value of " + std::string{field} + " escaped its rule");
    return *v;
}

// The reader bounds the value to the int32 range, so the cast keeps it unchanged.
std::int32_t int32_of(const CLI::App& app, std::string_view field) {
    return static_cast<std::int32_t>(
        checked(read_signed(text_of(app, field), kI32Min, kI32Max), field));
}

bool switch_of(const CLI::App& app, std::string_view field) {
    return checked(read_switch(text_of(app, field)), field);
}

}  // namespace

std::unique_ptr<CLI::App> build_arg_parser() {
    auto app = std::make_unique<CLI::App>(std::string{}, std::string{kCommandName});
    define_arguments(*app);
    return app;
}

CLI::App& define_arguments(CLI::App& app) {
    auto formatter = std::make_shared<HelpFormatter>();
    app.formatter(formatter);
    // Errors print as "error: " and the message, a blank line, the usage from the custom
    // formatter, and a pointer to --help.
    app.failure_message([formatter](const CLI::App* a, const CLI::Error& e) {
        return "error: " + std::string{e.what()} + "\n\n" +
               formatter->make_usage(a, a->get_name()) + "\nFor more information, try '--help'.\n";
    });

    for (const auto& d : declarations()) {
        const std::string name = d.positional ? std::string{d.field} : long_name(d.field);
        // Switches become flags, so they take no value; every other argument takes one value
        // checked by its rule.
        CLI::Option* opt = d.rule == Rule::Switch ? app.add_flag(name) : app.add_option(name);
        opt->description(d.help);
        // A second occurrence throws instead of being merged. settle_words reports repeats first,
        // with its own message.
        opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        if (d.rule == Rule::Switch) {
            opt->disable_flag_override();
        } else {
            opt->type_name(upper(d.field));
            const Rule rule = d.rule;
            // An empty string from rejection lets the value through; any other text becomes
            // CLI11's error message.
            opt->check(CLI::Validator(
                [rule](const std::string& text) { return rejection(rule, text); }, std::string{}));
        }
        // This sets the default only for help. When an option is not given, its value comes from
        // the table's default through value_text.
        if (d.default_text) opt->default_str(*d.default_text);
    }

    app.set_version_flag("--version", std::string{kCommandName} + " " + std::string{kVersion});
    app.description(std::string{kAbout});
    return app;
}

Args args_from_matches(const CLI::App& app) {
    Args a;
    a.symbol = value_text(app, "symbol");
    a.host = value_text(app, "host");
    // Port has no default, so it is converted only when given.
    if (auto port = value_text(app, "port")) {
        a.port = static_cast<std::uint16_t>(checked(read_signed(*port, 0, kPortMax), "port"));
    }
    a.client_id = int32_of(app, "client_id");
    a.ibkr_rows = int32_of(app, "ibkr_rows");
    a.depth = checked(read_size(text_of(app, "depth")), "depth");
    a.luld_enabled = switch_of(app, "luld_enabled");
    a.chart = switch_of(app, "chart");
    a.remote = text_of(app, "remote");
    a.api_key = value_text(app, "api_key");
    a.direct = switch_of(app, "direct");
    a.quic_url = text_of(app, "quic_url");
    a.protocol = text_of(app, "protocol");
    a.tunnel_quic_url = text_of(app, "tunnel_quic_url");
    a.tunnel_ibkr_host = value_text(app, "tunnel_ibkr_host");
    a.log_level = text_of(app, "log_level");
    a.log_file = text_of(app, "log_file");
    return a;
}

Expected<Args, ArgsExit> parse_args_from(std::vector<std::string> args) {
    auto app = build_arg_parser();
    try {
        // settle_words throws CLI::ArgumentMismatch, a ParseError, so its failures are reported
        // through the same handler as CLI11's own.
        std::vector<std::string> words = settle_words(args);
        // CLI11 takes the words last first.
        std::vector<std::string> reversed(words.rbegin(), words.rend());
        app->parse(reversed);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out;
        std::ostringstream err;
        // CLI11's exit writes help and version to `out` with code 0 and errors to `err`; every
        // nonzero code is mapped to status 2.
        const int code = app->exit(e, out, err);
        if (code == 0) return unexpected(ArgsExit{0, out.str(), false});
        return unexpected(ArgsExit{2, err.str(), true});
    }
    return args_from_matches(*app);
}

Expected<Args, ArgsExit> try_parse_args(int argc, const char* const* argv) {
    std::vector<std::string> words;
    // argv[0], the program name, is skipped.
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    return parse_args_from(std::move(words));
}

Args parse_args(int argc, const char* const* argv) {
    auto outcome = try_parse_args(argc, argv);
    if (outcome) return std::move(outcome).value();
    const ArgsExit& end = outcome.error();
    // A closed stdout or stderr must not turn the exit status into a signal death.
    std::signal(SIGPIPE, SIG_IGN);
    std::FILE* stream = end.to_stderr ? stderr : stdout;
    std::fwrite(end.text.data(), 1, end.text.size(), stream);
    std::fflush(stream);
    // The status is 0 for help and version and 2 for a rejected command line.
    std::exit(end.status);
}

}  // namespace ladderscope::args
