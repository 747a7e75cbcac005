// The program's static configuration: identity, the one window, the page's
// content security policy.
#pragma once

#include <string>
#include <string_view>

namespace kd::shell {

inline constexpr std::string_view kProductName = "Kelvadrome";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.kelvadrome.app";

struct WindowConfig {
  std::string_view label = "main";
  std::string_view title = kProductName;
  int width = 1280;  // inner size, logical pixels
  int height = 800;
  int min_width = 960;
  int min_height = 640;
};

// The maker's two service hosts (the update feed lives on the first).
inline constexpr std::string_view kServiceHosts[] = {"https://updates.kelvadrome.app",
                                                     "https://api.kelvadrome.app"};

// The content security policy, sent as a response header with every page
// file.  dev_server adds the page's development server (http and ws on
// localhost:1420); release builds leave it out.
std::string content_security_policy(bool dev_server);

}  // namespace kd::shell
