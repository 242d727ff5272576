/*
 * Serves the admin page's six static files from a fixed table that maps each request path to an
 * embedded file name and a content type. managementPagePath only reports whether a path is in the
 * table. managementPage looks the path up the same way and fetches the body through
 * embeddedAdminPageFile, so a request path is never turned into a file name.
 */
#include "relay/management/zellquarry_admin_page.hpp"

#include <array>
#include <utility>

namespace management {

// Generated at build time from ZellQuarry/Admin/.
std::optional<std::string_view> embeddedAdminPageFile(std::string_view name);

namespace {

struct pageEntry {
  std::string_view path, file, contentType;
};
constexpr std::array<pageEntry, 6> pages{{
    {"/admin/", "index.html", "text/html; charset=utf-8"},
    {"/admin/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/admin/i18n.js", "i18n.js", "text/javascript; charset=utf-8"},
    {"/admin/style.css", "style.css", "text/css; charset=utf-8"},
    {"/admin/logo-light.png", "logo-light.png", "image/png"},
    {"/admin/logo-dark.png", "logo-dark.png", "image/png"},
}};

}  // namespace

bool managementPagePath(std::string_view path) {
  for (const auto& p : pages)
    if (p.path == path) return true;
  return false;
}

std::optional<managementPageFile> managementPage(std::string_view path) {
  for (const auto& p : pages) {
    if (p.path != path) continue;
    auto body = embeddedAdminPageFile(p.file);
    if (!body) return std::nullopt;
    return managementPageFile{*body, p.contentType};
  }
  return std::nullopt;
}

}  // namespace management
