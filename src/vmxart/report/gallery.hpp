// index.html beside the disc folders: one static page that shows a whole extraction at a glance,
// every picture as a thumbnail of its own file, with the run's totals and report at the top.
#pragma once

#include <string>
#include <string_view>

#include "vmxart/report/run_view.hpp"

namespace vmx::art {

inline constexpr char kGalleryName[] = "index.html";

// The page: UTF-8, relative links, no script, nothing that changes from run to run but the
// record itself.
void write_gallery_page(const RunOutline& run, const TextSink& sink);

// Text for HTML content and attribute values: & < > " ' escaped, bytes that are not UTF-8
// replaced by U+FFFD.
std::string html_escape(std::string_view text);

}  // namespace vmx::art
