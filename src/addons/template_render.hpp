// The renderer of the templates that addon packages install. They use a small action syntax: "{{ .KEY }}"
// (spaces around the key optional) stands for the value of KEY; everything outside actions is copied as is.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace corvane::addons {

// The value as inserted into HTML text: &, <, >, ", ' and + become character references
// ("&amp;", "&lt;", "&gt;", "&#34;", "&#39;", "&#43;"); everything else is unchanged.
std::string HtmlEscape(std::string_view value);

// Renders text, the content of the template called name, with values (each inserted through HtmlEscape).
// The whole text is checked before anything is produced, so a failure yields no output at all. Fails with
// "template: <name>:<line>: unclosed action" for "{{" without a later "}}", "template: <name>:<line>: map
// has no entry for key \"KEY\"" for a key not among values, and "template: <name>:<line>: unsupported action
// <action>" for any action other than a key (<line> is where the action begins, counting from 1).
Result<std::string> RenderTemplate(std::string_view name, std::string_view text,
                                   const std::map<std::string, std::string>& values);

}  // namespace corvane::addons
