#include "llm/settings.h"

#include <cstdio>

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "common/engine_error.h"
#include "common/json_read.h"
#include "llm/private_file.h"
#include "llm/text.h"

namespace kd::llm {

LlmSettings default_llm_settings() {
  LlmSettings s;
  s.deepseek = {std::string(kDefaultDeepseekEndpoint), "deepseek-v4-flash", 0.0, 0.0};
  s.glm = {std::string(kDefaultGlmEndpoint), "glm-4.7", 0.0, 0.0};
  return s;
}

void move_earlier_app_dir(const std::filesystem::path& old_dir, const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A real folder only (never through a link), and nothing already in the way.
  if (!fs::is_directory(fs::symlink_status(old_dir, ec)) || old_dir == dir) return;
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    fs::rename(old_dir, dir, ec);
    if (ec) std::fprintf(stderr, "[settings] cannot move %s to %s: %s\n", old_dir.c_str(), dir.c_str(), ec.message().c_str());
    return;
  }
  // Both exist: what the new folder lacks moves over; the rest stays.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
  for (const auto& e : fs::directory_iterator(old_dir, ec)) {
    const auto target = dir / e.path().filename();
    std::error_code ec2;
    if (fs::exists(fs::symlink_status(target, ec2))) continue;
    fs::rename(e.path(), target, ec2);
  }
  fs::remove(old_dir, ec);  // only when it is empty now
}

Expected<std::filesystem::path, std::string> app_data_dir() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return unexpected(std::string("neither XDG_CONFIG_HOME nor HOME is set"));
    base = std::filesystem::path(home) / ".config";
  }
  const auto dir = base / "kelvadrome";
  move_earlier_app_dir(base / "Kelvadrome", dir);
  std::error_code ec;
  if (std::filesystem::create_directories(dir, ec)) {
    ::chmod(dir.c_str(), 0700);
  } else if (ec) {
    return unexpected(IoError::from_errno(ec.value()).text());
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return unexpected(std::string("Not a directory (os error 20)"));
  }
  return dir;
}

Expected<ProviderSettings, std::string> read_provider_settings(const Json& v) {
  KD_TRY_ASSIGN(auto f, RecordReader::open(v, "ProviderSettings", 4));
  ProviderSettings p;
  KD_TRY_ASSIGN(p.base_url, f.text(0, "baseUrl"));
  KD_TRY_ASSIGN(p.model, f.text(1, "model"));
  KD_TRY_ASSIGN(p.input_price_usd_per_mtok, f.f64(2, "inputPriceUsdPerMtok"));
  KD_TRY_ASSIGN(p.output_price_usd_per_mtok, f.f64(3, "outputPriceUsdPerMtok"));
  return p;
}

Expected<LlmSettings, std::string> read_llm_settings(const Json& v) {
  KD_TRY_ASSIGN(auto f, RecordReader::open(v, "LlmSettings", 5));
  LlmSettings s;
  if (const Json* a = f.find(0, "active"); a && !a->is_null()) {
    KD_TRY_ASSIGN(s.active, read_provider(*a));
  }
  KD_TRY_ASSIGN(s.text_extracts, f.boolean(1, "textExtracts"));
  KD_TRY_ASSIGN(s.spend_limit_usd, f.f64(2, "spendLimitUsd"));
  KD_TRY_ASSIGN(s.deepseek, f.field(3, "deepseek", read_provider_settings));
  KD_TRY_ASSIGN(s.glm, f.field(4, "glm", read_provider_settings));
  return s;
}

LlmSettings load_llm_settings(const std::filesystem::path& app_dir) {
  const auto text = read_small_file(app_dir / std::string(kSettingsFileName), 1 << 20);
  if (!text) return default_llm_settings();
  auto v = json_parse_strict(*text, JsonParseOptions::outside_text());
  if (!v) return default_llm_settings();
  auto s = read_llm_settings(*v);
  if (!s) return default_llm_settings();
  return *s;
}

namespace {

constexpr std::string_view kEndpointError = "the endpoint must start with https://";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

}  // namespace

Expected<void, std::string> check_endpoint(std::string_view endpoint) {
  const std::string_view e = trim_unicode(endpoint);
  if (starts_with(e, "https://") && e.size() > 8) return {};
  // Plain HTTP only to this machine: the authority must be exactly one of the
  // two loopback names, a colon and a port of digits.  Anything else in it
  // (user information, another host after "@", a backslash) is refused so the
  // key is never sent in clear to a host the check did not see.
  for (std::string_view host : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    const std::string prefix = "http://" + std::string(host) + ":";
    if (!starts_with(e, prefix)) continue;
    std::string_view rest = e.substr(prefix.size());
    const size_t end = rest.find_first_not_of("0123456789");
    if (end == std::string_view::npos) return {};
    const char c = rest[end];
    if (c == '/' || c == '?' || c == '#') return {};
  }
  return unexpected(std::string(kEndpointError));
}

Expected<void, std::string> save_llm_settings(const LlmSettings& s) {
  KD_TRY_ASSIGN(const auto dir, app_data_dir());
  LlmSettings out = s;
  for (LlmProvider p : {LlmProvider::Deepseek, LlmProvider::Glm}) {
    ProviderSettings& ps = p == LlmProvider::Deepseek ? out.deepseek : out.glm;
    const std::string name(provider_display_name(p));
    if (auto ok = check_endpoint(ps.base_url); !ok) return unexpected(name + ": " + ok.error());
    const std::string_view model = trim_unicode(ps.model);
    if (model.empty()) return unexpected(name + ": the model name is empty");
    // The consent entry and the report's tally compare model names as
    // blank-separated tokens: a name with white space inside cannot match.
    if (contains_unicode_space(model)) return unexpected(name + ": the model name may not contain white space");
    ps.model = std::string(model);
    if (!finite_non_negative(ps.input_price_usd_per_mtok) || !finite_non_negative(ps.output_price_usd_per_mtok)) {
      return unexpected(name + ": prices must be zero or positive numbers");
    }
  }
  if (!finite_non_negative(s.spend_limit_usd)) {
    return unexpected(std::string("the spend limit must be zero or a positive number"));
  }
  return write_private_file(dir / std::string(kSettingsFileName), settings_json_pretty(out));
}

std::string settings_number_text(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  const std::string_view es = sci.substr(epos + 1);
  std::from_chars(es.data() + (es[0] == '+' ? 1 : 0), es.data() + es.size(), exp10);
  const int n = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - n;      // |v| = digits * 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

std::string str(std::string_view s) { return json_dump(Json(std::string(s))); }

// Writes the settings with `nl` between entries and `ind` per level.
std::string settings_json(const LlmSettings& s, bool pretty) {
  const std::string nl = pretty ? "\n" : "";
  const auto ind = [&](int level) { return pretty ? std::string(static_cast<size_t>(2 * level), ' ') : std::string(); };
  const std::string colon = pretty ? ": " : ":";
  const auto provider = [&](const ProviderSettings& p) {
    return "{" + nl + ind(2) + "\"baseUrl\"" + colon + str(p.base_url) + "," + nl + ind(2) + "\"model\"" + colon +
           str(p.model) + "," + nl + ind(2) + "\"inputPriceUsdPerMtok\"" + colon +
           settings_number_text(p.input_price_usd_per_mtok) + "," + nl + ind(2) + "\"outputPriceUsdPerMtok\"" +
           colon + settings_number_text(p.output_price_usd_per_mtok) + nl + ind(1) + "}";
  };
  const std::string active = s.active ? str(provider_name(*s.active)) : "null";
  return "{" + nl + ind(1) + "\"active\"" + colon + active + "," + nl + ind(1) + "\"textExtracts\"" + colon +
         (s.text_extracts ? "true" : "false") + "," + nl + ind(1) + "\"spendLimitUsd\"" + colon +
         settings_number_text(s.spend_limit_usd) + "," + nl + ind(1) + "\"deepseek\"" + colon +
         provider(s.deepseek) + "," + nl + ind(1) + "\"glm\"" + colon + provider(s.glm) + nl + "}";
}

}  // namespace

std::string settings_json_pretty(const LlmSettings& s) { return settings_json(s, true); }
std::string settings_json_compact(const LlmSettings& s) { return settings_json(s, false); }

}  // namespace kd::llm
