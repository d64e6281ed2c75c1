#pragma once
// The texts for the user that speak of this operating system: which file systems a library
// needs, how to reformat a drive, whose key store protects a key file. They are kept here
// together so that another system's wording replaces this one file.

#include <string_view>

namespace glimmerbox_core::linux_texts {

// ---- Drive check verdicts, shown unchanged in the window ----

inline constexpr std::string_view kNetworkDrive =
    "This folder is on a network drive. Glimmerbox can't keep a library there: its index isn't "
    "safe on network drives, and it can't check that photos really reach the disk. Choose a "
    "folder on this PC, or on a drive plugged into it.";

inline constexpr std::string_view kNoFormatName =
    "Linux didn't say how this drive is formatted, so Glimmerbox can't check that it's safe for "
    "a library. Use a drive formatted as ext4, btrfs, XFS or NTFS.";

// Names FAT32 for every FAT variant. "…" is the single character U+2026.
inline constexpr std::string_view kFat =
    "This drive is formatted as FAT32, which can't hold files over 4 GB (a long video is "
    "bigger). To use it, reformat it as ext4 or NTFS: in the Disks app, select the drive, choose "
    "Format Partition…, and pick ext4 or NTFS. Formatting erases everything on the drive.";

inline constexpr std::string_view kExfat =
    "This drive is formatted as exFAT, which is more easily damaged if it's unplugged without "
    "ejecting. Press Disconnect library before unplugging it, or reformat it as ext4 or NTFS.";

// {} is the file system's name in upper case.
inline constexpr std::string_view kOtherFormat =
    "This drive is formatted as {}. Glimmerbox needs ext4, btrfs, XFS or NTFS (or exFAT) for a "
    "library.";

// ---- Key files ----

// {} the key file's path, {} why it didn't open.
inline constexpr std::string_view kKeyLocked =
    "{} can't be unlocked by this Linux user ({}). It was made on another PC or by another user; "
    "phones paired there must be paired again here.";
// The library's relay secret made by another user or on another PC: only its own path and why; it
// is replaced when the library is taken over here, and phones stay paired.
inline constexpr std::string_view kRelayKeyLocked = "{} can't be unlocked by this Linux user ({})";

// ---- The extra copy ----

// The drive check of the extra copy's folder: the copy's marker is there, but on another volume
// than the one the copy was made on.
inline constexpr std::string_view kCopyOtherDrive =
    "another drive is at the extra copy's mount point";

// ---- Previews made on the PC ----

// {} the image library's own error text.
inline constexpr std::string_view kImageLibraryStart = "starting the image library: {}";
inline constexpr std::string_view kPcPreviewsDecodersDidntStart =
    "the PC can't make previews: the image decoders didn't start";
inline constexpr std::string_view kNoVideoDecoding = "video decoding isn't available on this PC";

// ---- Starting at login and showing files ----

inline constexpr std::string_view kDevBuildsNoLogin = "Dev builds don't start at login.";
// {} the system's error.
inline constexpr std::string_view kLoginChangeFailed = "Couldn't change starting at login: {}";
// The WARN line when start-up couldn't bring the entry in line; {} the error.
inline constexpr std::string_view kLoginSetFailedLog = "couldn't set starting at login: {}";
// {} why neither the file manager nor xdg-open could be reached.
inline constexpr std::string_view kFileManagerFailed = "couldn't open the file manager: {}";

}  // namespace glimmerbox_core::linux_texts
