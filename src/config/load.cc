/*
 * Chooses a configuration file and hands it to the reader that matches its extension. A given path
 * is used as it stands; an empty one means the first existing name of a fixed list, relative to
 * the working directory, or DefaultConfig if none exists.
 */
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "config/config.h"

namespace config {

namespace {

// The names tried, in order, when no path is given.
constexpr std::string_view kSearchNames[] = {
    "config.ini",          "config.yaml",          "config.yml",           "config.json",
    "./config/config.ini", "./config/config.yaml", "./config/config.json",
};

// The text from the last "." that follows the last "/" or "\", or empty.
std::string_view extensionOf(std::string_view path) {
  std::size_t separator = path.find_last_of("/\\");
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  // In "conf.d/app" the dot belongs to the directory, so the extension is empty.
  if (separator != std::string_view::npos && dot < separator) return {};
  return path.substr(dot);
}

}  // namespace

base::Result<Config> LoadConfig(std::string_view path) {
  std::string chosen(path);
  if (chosen.empty()) {
    for (std::string_view name : kSearchNames) {
      std::error_code ec;
      // With an error code, exists reports failure without throwing; a name that cannot be checked
      // is passed over.
      if (std::filesystem::exists(std::filesystem::path(name), ec)) {
        chosen = name;
        break;
      }
    }
    if (chosen.empty()) return DefaultConfig();
  }

  std::string_view ext = extensionOf(chosen);
  // The match is case-sensitive: ".INI" is refused as unsupported.
  if (ext == ".ini" || ext == ".cfg" || ext == ".conf") return LoadConfigFromINI(chosen);
  if (ext == ".yaml" || ext == ".yml") return LoadConfigFromYAML(chosen);
  if (ext == ".json") return LoadConfigFromJSON(chosen);
  return base::Fail(fmt::format("unsupported config file format: {}", ext));
}

}  // namespace config
