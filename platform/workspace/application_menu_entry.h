#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kavri {

// The app's entry in the desktop's application menu: a Desktop Entry file
// "kavri-app.desktop" in $XDG_DATA_HOME/applications (else
// ~/.local/share/applications) that starts the program of one bundle, with
// the bundle's icon. Its TryExec is that program, so menus leave the entry
// out once the bundle is gone, and a later start of the app removes an
// entry whose bundle is gone (removeStale()).
class ApplicationMenuEntry {
public:
    static constexpr const char* fileName = "kavri-app.desktop";
    // The entry's own key: the bundle it was written for.
    static constexpr const char* bundleKey = "X-Kavri-Bundle";
    // The most of an entry that is read back.
    static constexpr std::size_t maxBytes = 64 * 1024;

    // The desktop's folder of application entries; empty without
    // $XDG_DATA_HOME or $HOME.
    static std::filesystem::path folder();

    // The entry's text for the bundle (an absolute path); nothing for a
    // path no entry can hold (a line break, or a '%', which GLib reads as a
    // field code in the program's name).
    static std::optional<std::string> text(const std::filesystem::path& bundle);
    // Writes the entry for the bundle into the folder, replacing the one
    // there; false (the reason logged) when it cannot.
    static bool write(const std::filesystem::path& bundle);
    // Removes the entry when the bundle it names no longer holds the app's
    // program; true when it removed one.
    static bool removeStale();

    // A path as the program of an Exec line: quoted where it holds a blank
    // or a reserved character, then escaped as a string value.
    static std::string execProgram(const std::string& path);
};

}  // namespace kavri
