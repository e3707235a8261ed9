// Debian's Chromium, headless, to open the pages the fleet writes as a browser shows them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct ChromiumPage {
    // The document after its load event, as Chromium serialises it.
    std::string dom;
    // The URL of every request the page made through the network stack, in order. Chromium
    // reads file: URLs, the page's own included, outside that stack, so they never appear
    // here: a local page that loads nothing from elsewhere lists nothing.
    std::vector<std::string> requests;
};

struct ChromiumWindow {
    int width = 1200;
    int height = 900;
};

// Opens a local HTML file in headless Chromium with a fresh profile in a temporary
// directory, and writes a PNG of the window, once the page has loaded, to `screenshot`.
// Host names resolve to nothing, so that nothing the browser or the page asks for leaves
// the machine; the requests are logged all the same. Throws std::runtime_error when
// Chromium fails or writes no screenshot.
ChromiumPage openInChromium(const std::filesystem::path& page,
                            const std::filesystem::path& screenshot, ChromiumWindow window = {});

}  // namespace testsupport
