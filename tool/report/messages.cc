/*
 * Holds the single table that gives each Message its one-argument text, its option-form text and
 * its layout, and maps the library's failure codes onto Messages. Every lookup goes through
 * entry(), which indexes the table by the enumerator's value; a compile-time check keeps that
 * indexing valid. message_with fills a message's "{}" slots from arguments. open_message,
 * data_message, write_message and edit_message translate the library's codes, and message_of and
 * reason_of rethrow a stored exception to find out which kind it is.
 */
#include "report/messages.h"

#include <cstddef>
#include <iterator>
#include <new>

#include "archive_editor.h"
#include "report/failure.h"

namespace morvask {

namespace {

// One row of the table: the code, the one-argument text, that form's layout, and the option form's
// words. A row that leaves option_text null makes option_text() return the one-argument text. No
// row with "{}" slots gives option wording, so fill_in fills the same text that the one-argument
// form holds.
struct Entry {
    Message message;
    const char* text;
    Layout layout;
    const char* option_text = nullptr;  // the option form's words, where they differ
};

// In the order of the enum, checked below.
constexpr Entry TABLE[] = {
    {Message::Usage, "usage: morvask.exe <vfsfile>", Layout::AfterNewline},
    {Message::CouldntOpenFile, "couldnt open file", Layout::Plain, "cannot open"},
    {Message::FailedToReadHeader, "failed to read header", Layout::Plain, "not a VFS archive (shorter than a header)"},
    {Message::IncorrectVersion, "datafile has incorrect version", Layout::Plain, "not a VFS archive"},
    {Message::UnsupportedNameLength, "unsupported length of filenames", Layout::Plain, "unsupported VFS archive (names not 64 bytes)"},
    {Message::UnsupportedWindowSize, "unsupported window size", Layout::Plain, "unsupported VFS archive (window size not 50000)"},
    {Message::FailedToReadFat, "failed to read FAT table", Layout::Plain, "damaged archive (block table cut short)"},
    {Message::FailedToReadRoot, "failed to read root directory", Layout::Plain, "damaged archive (root table cut short)"},
    {Message::ArchiveData, "failed to read archive data", Layout::AfterNewline},
    {Message::DamagedDirectoryTree, "damaged directory tree", Layout::AfterNewline},
    {Message::UnknownType, "unknown type", Layout::AfterNewline},
    {Message::InvalidEntryName, "invalid entry name", Layout::AfterNewline},
    {Message::PathTooLong, "path too long", Layout::AfterNewline},
    {Message::FailedToOpenDirectory, "failed to open directory", Layout::AfterNewline},
    {Message::FailedToOpenResourceFile, "failed to open resource file", Layout::AfterNewline},
    {Message::CompressMarker, "failed to read compress marker", Layout::AfterNewline},
    {Message::CompressStream, "error in compress stream", Layout::AfterNewline},
    {Message::ZlibBufError, "zlib: buf error!", Layout::Plain},
    {Message::ZlibMemError, "zlib: mem error!", Layout::Plain},
    {Message::ZlibDataError, "zlib: data error!", Layout::Plain},
    {Message::ZlibUnknownError, "zlib: unknown error!", Layout::Plain},
    {Message::FailedToCreateDirectory, "failed to create directory!", Layout::AfterNewline, "cannot create folder"},
    {Message::FailedToOpenPlainFile, "failed to open file", Layout::AfterNewline, "cannot create file"},
    {Message::FailedToOpenCompressedFile, "failed to to open file", Layout::AfterNewline, "cannot create file"},
    {Message::FailedToWritePlainFile, "failed to write to file", Layout::AfterNewline, "cannot write file"},
    {Message::FailedToWriteCompressedFile, "failed to write", Layout::AfterNewline, "cannot write file"},
    {Message::FileExists, "already exists, not replaced", Layout::AfterNewline},
    {Message::OutOfMemory, "out of memory", Layout::AfterNewline},
    {Message::NotFoundInArchive, "not found in archive", Layout::AfterNewline},
    {Message::NotFoundInEither, "not found in either side compared", Layout::AfterNewline},
    {Message::CannotEnterFolder, "cannot make or enter this folder", Layout::AfterNewline},
    {Message::StandardOutputLost, "write error on standard output", Layout::AfterNewline},
    {Message::NotSeekable, "the archive must be a file that can be read at any offset, and {} was given",
     Layout::AfterNewline},
    {Message::SkippedExisting, "skipped: already exists", Layout::AfterNewline},
    {Message::MountUnavailable, "mounting is not available on this system", Layout::AfterNewline},
    {Message::CannotMount, "cannot mount on this folder", Layout::AfterNewline},
    {Message::AlreadyMounted, "is a mount point already: unmount it first (fusermount3 -u)", Layout::AfterNewline},
    {Message::EmptyName, "empty name", Layout::AfterNewline},
    {Message::NameTooLong, "name longer than 63 bytes", Layout::AfterNewline},
    {Message::NameHasBackslash, "name contains a backslash", Layout::AfterNewline},
    {Message::NameHasSlash, "name contains a slash", Layout::AfterNewline},
    {Message::NameHasZeroByte, "name contains a 0 byte", Layout::AfterNewline},
    {Message::NameIsDot, "name is . or ..", Layout::AfterNewline},
    {Message::NameUsedTwice, "name used twice in one folder", Layout::AfterNewline},
    {Message::WritePathTooLong, "path longer than 1023 bytes, more than archive readers follow", Layout::AfterNewline},
    {Message::TooDeep, "nested more than 40 levels deep, more than archive readers follow", Layout::AfterNewline},
    {Message::EntryTooLarge, "data reaches 2 GiB, more than an entry can hold", Layout::AfterNewline},
    {Message::TooManyBlocks, "archive needs more than 4294967295 blocks", Layout::AfterNewline},
    {Message::PastTwoGiB,
     "archive data reaches 2 GiB: 32-bit readers cannot read blocks there "
     "(--allow-large writes it for 64-bit readers such as morvask)",
     Layout::AfterNewline},
    {Message::NoArchiveToWrite, "no archive to write", Layout::AfterNewline},
    {Message::LevelOutOfRange, "compression level must be 1 to 9", Layout::AfterNewline},
    {Message::BlockSizeOutOfRange, "block size must be 1 to 65536", Layout::AfterNewline},
    {Message::ArchiveExists, "already exists; -u changes it in place, --force replaces it", Layout::AfterNewline},
    {Message::ArchiveIsFolder, "is a folder: give the path of the archive to write", Layout::AfterNewline},
    {Message::ArchiveIsLink, "is a symbolic link: give the path of the file itself", Layout::AfterNewline},
    {Message::ArchiveNotRegular, "is not a regular file: only a regular file is replaced", Layout::AfterNewline},
    {Message::CannotCreateArchive, "cannot create a file in the archive's folder", Layout::AfterNewline},
    {Message::CannotCreateScratch, "cannot create a scratch file in the archive's folder", Layout::AfterNewline},
    {Message::CannotWriteArchive, "cannot write the archive", Layout::AfterNewline},
    {Message::CannotWriteScratch, "cannot write the scratch file", Layout::AfterNewline},
    {Message::CannotPutInPlace, "cannot put the archive in place", Layout::AfterNewline},
    {Message::CannotReadFolder, "cannot read folder", Layout::AfterNewline},
    {Message::CannotReadFolderBecause, "cannot read folder: {}", Layout::AfterNewline},
    {Message::NotAFolder, "not a folder", Layout::AfterNewline},
    {Message::LinkLeadsBack, "symbolic link leads back into a folder being packed", Layout::AfterNewline},
    {Message::FolderLeadsBack, "folder leads back into a folder being packed (mounted inside itself)",
     Layout::AfterNewline},
    {Message::LinkLeadsNowhere, "symbolic link leads nowhere", Layout::AfterNewline},
    {Message::HardLinkOfArchive,
     "is the archive being written, {}, under another name (a hard link): not packed, nor replaced",
     Layout::AfterNewline},
    {Message::NameNotInCodePage, "name has characters the active code page cannot write", Layout::AfterNewline},
    {Message::CannotOpenSourceFile, "cannot open file", Layout::AfterNewline},
    {Message::CannotReadSourceFile, "cannot read file", Layout::AfterNewline},
    {Message::FileChanged, "file changed while being packed", Layout::AfterNewline},
    {Message::CompressionFailed, "compression failed", Layout::AfterNewline},
    {Message::NoSuchSource, "no such file or folder", Layout::AfterNewline},
    {Message::TooManyEntries,
     "more than {} files and folders, more than morvask packs into one archive (links that fan out?)",
     Layout::AfterNewline},
    {Message::FolderReachedTooOften,
     "folder reached by more than {} paths, more than morvask packs (links that fan out?)", Layout::AfterNewline},
    {Message::BadNames,
     "{} an archive cannot hold (each reported above): nothing was written", Layout::AfterNewline},
    {Message::SkipUnstorableHint, "--skip-unstorable packs the rest", Layout::AfterNewline},
    {Message::UnstorableLeftOut, "{} an archive cannot hold were left out (each reported above)",
     Layout::AfterNewline},
    {Message::SkippedUnstorable, "skipped: {}", Layout::AfterNewline},
    {Message::PaddingOutweighsData,
     "blocks of {} bytes leave {} MiB of padding, more than the {} MiB of data (blocks of 4096 bytes would leave {} MiB)",
     Layout::AfterNewline},
    {Message::SkippedSummary, "skipped (-v lists them): {}", Layout::AfterNewline},
    {Message::SkippedLinks, "symbolic links {}", Layout::AfterNewline},
    {Message::SkippedDevices, "devices {}", Layout::AfterNewline},
    {Message::SkippedFifos, "FIFOs {}", Layout::AfterNewline},
    {Message::SkippedSockets, "sockets {}", Layout::AfterNewline},
    {Message::SkippedOthers, "others {}", Layout::AfterNewline},
    {Message::SkippedLink, "skipped: symbolic link", Layout::AfterNewline},
    {Message::SkippedDevice, "skipped: device", Layout::AfterNewline},
    {Message::SkippedFifo, "skipped: FIFO", Layout::AfterNewline},
    {Message::SkippedSocket, "skipped: socket", Layout::AfterNewline},
    {Message::SkippedOther, "skipped: not a regular file or folder", Layout::AfterNewline},
    {Message::SkippedLeftover, "skipped: left by an interrupted run writing {}", Layout::AfterNewline},
    {Message::EditCannotRead, "cannot read the archive", Layout::AfterNewline},
    {Message::EditNotAnArchive, "not an archive morvask can change", Layout::AfterNewline},
    {Message::EditDamaged, "the archive is damaged and cannot be changed in place (morvask -t shows where)",
     Layout::AfterNewline},
    {Message::EditAlreadyExists, "already exists in the archive", Layout::AfterNewline},
    {Message::EditNotADirectory, "a file of the archive is in the way", Layout::AfterNewline},
    {Message::EditIsADirectory, "is a folder in the archive, not a file", Layout::AfterNewline},
    {Message::EditIntoItself, "a folder cannot move into itself", Layout::AfterNewline},
    {Message::EditTooLarge, "data reaches 2 GiB, more than an entry or archive can hold", Layout::AfterNewline},
    {Message::EditSourceFailed, "file cannot be read, or changed while being packed", Layout::AfterNewline},
    {Message::EditJournalFailed, "cannot write the journal beside the archive; the archive was not changed",
     Layout::AfterNewline},
    {Message::EditWriteFailed, "cannot write the archive; it was left as it was", Layout::AfterNewline},
    {Message::EditRollbackFailed,
     "cannot write the archive, nor put it back yet; the next morvask run on it puts it back", Layout::AfterNewline},
    {Message::NotConfirmed, "the change is made, but the disk did not confirm it is kept; a power loss may undo it",
     Layout::AfterNewline},
    {Message::ArchiveBusy, "the archive is busy: another morvask run is reading, mounting or changing it",
     Layout::AfterNewline},
    {Message::CannotOpenForWriting, "cannot open the archive for writing", Layout::AfterNewline},
    {Message::NothingDeleted, "nothing was deleted", Layout::AfterNewline},
    {Message::JournalCannotWrite,
     "an interrupted change left {}-journal, and the archive cannot be put back: cannot write it",
     Layout::AfterNewline},
    {Message::JournalDamaged, "an interrupted change left {}-journal, and the journal is damaged: nothing was changed",
     Layout::AfterNewline},
    {Message::JournalCannotOpen,
     "an interrupted change left {}-journal, and the archive cannot be put back: cannot open it for writing",
     Layout::AfterNewline},
    {Message::JournalForeign,
     "{} is not this archive's journal: it was left alone, and nothing was changed (remove it to change the archive)",
     Layout::AfterNewline},
    {Message::JournalLeftAlone, "{} is not this archive's journal: it was left alone", Layout::AfterNewline},
    {Message::UnusedRoom, "{} of the archive's {} ({}%) are unused; --compact reclaims them", Layout::AfterNewline},
    {Message::CompactedSizes, "{} before --compact, {} after", Layout::AfterNewline},
};

// Row i must carry the enumerator whose value is i, and the row count must equal CompactedSizes +
// 1. If an enumerator is added before CompactedSizes without its row, every later row shifts by
// one and the first shifted row fails the comparison. A new last enumerator needs this line
// changed to name it.
constexpr bool table_in_enum_order() {
    for (std::size_t i = 0; i < std::size(TABLE); ++i) {
        if (static_cast<std::size_t>(TABLE[i].message) != i) return false;
    }
    return static_cast<std::size_t>(Message::CompactedSizes) + 1 == std::size(TABLE);
}
static_assert(table_in_enum_order(), "TABLE must list every Message in enum order");

// Indexes by the enumerator's own value, so Message::Usage, value 0, reads TABLE[0]; the
// static_assert above is what makes that the right row.
const Entry& entry(Message message) { return TABLE[static_cast<std::size_t>(message)]; }

}  // namespace

// Points at a string literal in the table, valid for the whole run and never freed.
const char* message_text(Message message) { return entry(message).text; }
// Example: CouldntOpenFile yields "cannot open", while Usage, which has no option wording, yields
// its usage line in both forms.
const char* option_text(Message message) {
    const Entry& e = entry(message);
    return e.option_text != nullptr ? e.option_text : e.text;
}
// Only the opener's failures and zlib's four verdicts are Plain in the table; every other row is
// AfterNewline.
Layout classic_layout(Message message) { return entry(message).layout; }

namespace {

// Copies the option text and replaces each "{}" in turn with the next argument. Slots left after
// the arguments run out become empty, and extra arguments are ignored. Example: UnusedRoom with "3
// MiB", "10 MiB", "30" gives "3 MiB of the archive's 10 MiB (30%) are unused; --compact reclaims
// them". With only "3 MiB", it gives "3 MiB of the archive's  () are unused; ...".
template <typename Iterator>
std::string fill_in(Message message, Iterator argument, Iterator end) {
    const std::string_view text = option_text(message);
    std::string result;
    std::size_t from = 0;
    // Each search resumes after the previous slot and scans only the table's text, never result.
    // An argument that itself contains "{}" is therefore copied as is and not filled.
    for (std::size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", from)) {
        result.append(text.substr(from, at - from));
        // Converting to string_view accepts both the initializer list's string_views and the
        // vector's strings, so one template serves both overloads.
        if (argument != end) result.append(std::string_view(*argument++));
        from = at + 2;
    }
    // Appends the tail after the last slot. For a text with no slot, find returns npos at once and
    // the whole text is appended here.
    result.append(text.substr(from));
    return result;
}

}  // namespace

// The arguments need only live through this call, since fill_in copies them into the result.
std::string message_with(Message message, std::initializer_list<std::string_view> arguments) {
    return fill_in(message, arguments.begin(), arguments.end());
}

std::string message_with(Message message, const std::vector<std::string>& arguments) {
    return fill_in(message, arguments.begin(), arguments.end());
}

// Maps the opener's codes one to one onto the run of Messages from CouldntOpenFile to
// FailedToReadRoot. ShortRootTable breaks out of the switch instead of returning, so the return
// after the switch serves that case as well as any value the switch does not list.
Message open_message(vfs::OpenFailure failure) {
    switch (failure) {
        case vfs::OpenFailure::CannotOpen:
            return Message::CouldntOpenFile;
        case vfs::OpenFailure::ShortHeader:
            return Message::FailedToReadHeader;
        case vfs::OpenFailure::WrongVersion:
            return Message::IncorrectVersion;
        case vfs::OpenFailure::UnsupportedNameLength:
            return Message::UnsupportedNameLength;
        case vfs::OpenFailure::UnsupportedWindowSize:
            return Message::UnsupportedWindowSize;
        case vfs::OpenFailure::ShortFat:
            return Message::FailedToReadFat;
        case vfs::OpenFailure::ShortRootTable:
            break;
    }
    return Message::FailedToReadRoot;
}

// Several failures share a message: DirectoryLoop, DataReplayed and TooManyRecords all become
// DamagedDirectoryTree, and each code not listed falls through the default to ArchiveData.
// Example: InflateDataError returns ZlibDataError, which the table prints Plain as "zlib: data
// error!".
Message data_message(vfs::DataFailure failure) {
    switch (failure) {
        case vfs::DataFailure::ShortLengthField:
            return Message::CompressMarker;
        case vfs::DataFailure::ChunkPastEnd:
            return Message::CompressStream;
        case vfs::DataFailure::InflateBufError:
            return Message::ZlibBufError;
        case vfs::DataFailure::InflateMemError:
            return Message::ZlibMemError;
        case vfs::DataFailure::InflateDataError:
            return Message::ZlibDataError;
        case vfs::DataFailure::InflateUnknownError:
            return Message::ZlibUnknownError;
        case vfs::DataFailure::BadEntryName:
            return Message::InvalidEntryName;
        case vfs::DataFailure::PathTooLong:
            return Message::PathTooLong;
        case vfs::DataFailure::NotADirectory:
            return Message::FailedToOpenDirectory;
        case vfs::DataFailure::UnknownType:
            return Message::UnknownType;
        case vfs::DataFailure::DirectoryLoop:
        case vfs::DataFailure::DataReplayed:
        case vfs::DataFailure::TooManyRecords:
            return Message::DamagedDirectoryTree;
        default:  // damaged blocks, chains, indexes
            break;
    }
    return Message::ArchiveData;
}

// Every failure other than a short length field yields an empty string. For that one, position
// 1200 in an entry of 5000 bytes gives "1200 5000", with no trailing newline.
std::string data_detail(const vfs::DataError& error) {
    if (error.failure() != vfs::DataFailure::ShortLengthField) return std::string();
    return std::to_string(error.data_position()) + " " + std::to_string(error.data_size());
}

// Adds the writer's code value to EmptyName's value. The writer's codes and the Messages from
// EmptyName to PastTwoGiB must therefore list the same failures in the same order. Example: a code
// of value 3 yields EmptyName + 3, which is NameHasSlash.
Message write_message(vfs::WriteFailure failure) {
    // The codes are in the order of their messages.
    return static_cast<Message>(static_cast<std::size_t>(Message::EmptyName) + static_cast<std::size_t>(failure));
}
// PastTwoGiB lies 11 enumerators after EmptyName, so WriteFailure::PastTwoGiB must have the value
// 11. This compares only the lengths of the two runs; the order within them holds only as long as
// both are listed alike.
static_assert(static_cast<std::size_t>(Message::PastTwoGiB) - static_cast<std::size_t>(Message::EmptyName) ==
                  static_cast<std::size_t>(vfs::WriteFailure::PastTwoGiB),
              "the writer's messages follow its codes one for one");

// Each editing failure gets its own Message, except that NotFound and PastTwoGiB reuse the shared
// NotFoundInArchive and PastTwoGiB. BadName passes the name's own code through write_message, so a
// name_failure() of value 6 yields NameUsedTwice. RollbackFailed breaks out to the final return,
// which also takes any value not listed.
Message edit_message(const vfs::EditError& error) {
    switch (error.failure()) {
        case vfs::EditFailure::CannotRead: return Message::EditCannotRead;
        case vfs::EditFailure::NotAnArchive: return Message::EditNotAnArchive;
        case vfs::EditFailure::Damaged: return Message::EditDamaged;
        case vfs::EditFailure::NotFound: return Message::NotFoundInArchive;
        case vfs::EditFailure::AlreadyExists: return Message::EditAlreadyExists;
        case vfs::EditFailure::NotADirectory: return Message::EditNotADirectory;
        case vfs::EditFailure::IsADirectory: return Message::EditIsADirectory;
        case vfs::EditFailure::BadName: return write_message(error.name_failure());
        case vfs::EditFailure::IntoItself: return Message::EditIntoItself;
        case vfs::EditFailure::TooLarge: return Message::EditTooLarge;
        case vfs::EditFailure::PastTwoGiB: return Message::PastTwoGiB;
        case vfs::EditFailure::SourceFailed: return Message::EditSourceFailed;
        case vfs::EditFailure::JournalFailed: return Message::EditJournalFailed;
        case vfs::EditFailure::WriteFailed: return Message::EditWriteFailed;
        case vfs::EditFailure::NotConfirmed: return Message::NotConfirmed;
        case vfs::EditFailure::RollbackFailed: break;
    }
    return Message::EditRollbackFailed;
}

// Rethrows the stored exception to learn its type. A Failure gives its reason, which is empty
// unless it was made with Failure::because, and any other exception gives "". `failure` must hold
// an exception, since rethrowing a null exception_ptr is undefined.
std::string reason_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Failure& e) {
        return e.reason();
    } catch (...) {
        return std::string();
    }
}

// Tries the handlers in order: a Failure carries its Message, the library's open and data errors
// go through open_message and data_message, and bad_alloc becomes OutOfMemory. Any other exception
// leaves this function with its own type. The detail of a short length field is not part of the
// result; data_detail gives it from the DataError.
Message message_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Failure& e) {
        return e.message();
    } catch (const vfs::OpenError& e) {
        return open_message(e.failure());
    } catch (const vfs::DataError& e) {
        return data_message(e.failure());
    } catch (const std::bad_alloc&) {
        return Message::OutOfMemory;
    }
}

}  // namespace morvask
