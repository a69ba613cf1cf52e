// The renderer of the templates that addon packages install, written in the common core of the
// double-brace template language (see template_parse.hpp): "{{ .KEY }}" stands for the value of KEY,
// with trim markers, comments, if/else/end, with, range over lists and simple pipelines such as
// "{{ .KEY | html }}"; everything outside actions is copied as is.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "addons/template_value.hpp"
#include "util/error.hpp"

namespace corvane::addons {

// The value as inserted into HTML text: &, <, >, ", ' and + become character references
// ("&amp;", "&lt;", "&gt;", "&#34;", "&#39;", "&#43;"); everything else is unchanged.
std::string HtmlEscape(std::string_view value);

// Renders text, the content of the template called name, with data as the starting value of ".". Every
// text an action prints is HTML-escaped once (a pipeline ending in "html" is not escaped again); a truth
// value prints as true or false. The whole text is parsed before anything is produced, and a failure
// yields no output at all. Failures read "template: <name>:<line>: <what>" with <line> where the action
// begins (counting from 1): the parse errors of template_parse.hpp, and "map has no entry for key
// \"KEY\"", "can't evaluate field KEY in a <kind>", "can't print a <kind>", "range can't iterate over a
// <kind>", "wrong number of arguments for <function>" and "<function> of a <kind>" when rendering.
Result<std::string> RenderTemplate(std::string_view name, std::string_view text, const TemplateValue& data);

// RenderTemplate with a map of texts.
Result<std::string> RenderTemplate(std::string_view name, std::string_view text,
                                   const std::map<std::string, std::string>& values);

}  // namespace corvane::addons
