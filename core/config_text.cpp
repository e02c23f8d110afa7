#include "core/config_text.h"

#include <nlohmann/json.hpp>

namespace kavri {
namespace {

using json = nlohmann::json;

// Counts values and nesting as the parser meets them, and stops it at the
// first limit passed.
class Measure final : public json::json_sax_t {
public:
    enum class Over { nothing, depth, values };
    Over over = Over::nothing;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(json::number_integer_t) override { return value(); }
    bool number_unsigned(json::number_unsigned_t) override { return value(); }
    bool number_float(json::number_float_t, const std::string&) override { return value(); }
    bool string(std::string&) override { return value(); }
    bool binary(json::binary_t&) override { return value(); }
    bool key(std::string&) override { return value(); }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool value() {
        if (++values_ <= ConfigText::maxValues) return true;
        over = Over::values;
        return false;
    }
    bool open() {
        if (++depth_ > RuRules::kMaxNesting) {
            over = Over::depth;
            return false;
        }
        return value();
    }
    bool close() {
        --depth_;
        return true;
    }
    std::size_t values_ = 0, depth_ = 0;
};

}  // namespace

std::optional<std::string> ConfigText::refusal(std::string_view text) {
    if (text.size() > KavriConstants::maxConfigBytes)
        return "the configuration is " + std::to_string(text.size()) + " bytes, over the limit of " +
               std::to_string(KavriConstants::maxConfigBytes);
    Measure measure;
    json::sax_parse(text, &measure);
    switch (measure.over) {
        case Measure::Over::depth:
            return "the configuration nests deeper than " + std::to_string(RuRules::kMaxNesting) + " levels";
        case Measure::Over::values:
            return "the configuration holds more than " + std::to_string(maxValues) + " values";
        case Measure::Over::nothing:
            break;
    }
    return std::nullopt;
}

}  // namespace kavri
