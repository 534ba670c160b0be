// The tool's one table of messages: every failure the tool reports is a Message code,
// and this table alone holds its text and the way the one-argument form prints it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "archive_error.h"
#include "write_error.h"

namespace vfs {
class EditError;
}

namespace morvask {

enum class Message {
    // The command line.
    Usage,
    // The archive cannot be opened (the library's OpenFailure codes, in their order).
    CouldntOpenFile,
    FailedToReadHeader,
    IncorrectVersion,
    UnsupportedNameLength,
    UnsupportedWindowSize,
    FailedToReadFat,
    FailedToReadRoot,
    // The archive's data or tree is damaged.
    ArchiveData,
    DamagedDirectoryTree,
    UnknownType,
    InvalidEntryName,
    PathTooLong,
    FailedToOpenDirectory,
    FailedToOpenResourceFile,
    CompressMarker,
    CompressStream,
    // zlib refused a chunk.
    ZlibBufError,
    ZlibMemError,
    ZlibDataError,
    ZlibUnknownError,
    // The output side.
    FailedToCreateDirectory,
    FailedToOpenPlainFile,       // the stored writer's open failure
    FailedToOpenCompressedFile,  // the compressed writer's open failure
    FailedToWritePlainFile,
    FailedToWriteCompressedFile,
    FileExists,
    // Anywhere.
    OutOfMemory,
    NotFoundInArchive,
    NotFoundInEither,
    CannotEnterFolder,
    StandardOutputLost,
    NotSeekable,              // {} what was given instead ("a pipe")
    SkippedExisting,
    // Mounting.
    MountUnavailable,
    CannotMount,
    AlreadyMounted,
    // A tree the writer refuses (the library's WriteFailure codes, in their order).
    EmptyName,
    NameTooLong,
    NameHasBackslash,
    NameHasSlash,
    NameHasZeroByte,
    NameIsDot,
    NameUsedTwice,
    WritePathTooLong,
    TooDeep,
    EntryTooLarge,
    TooManyBlocks,
    PastTwoGiB,
    // Packing: the settings and the archive's path.
    NoArchiveToWrite,
    LevelOutOfRange,
    BlockSizeOutOfRange,
    ArchiveExists,
    ArchiveIsFolder,
    ArchiveIsLink,
    ArchiveNotRegular,
    CannotCreateArchive,
    CannotCreateScratch,
    CannotWriteArchive,
    CannotWriteScratch,
    CannotPutInPlace,
    // Packing: the folder and its files.
    CannotReadFolder,
    CannotReadFolderBecause,  // {} the system's reason
    NotAFolder,
    LinkLeadsBack,
    FolderLeadsBack,
    LinkLeadsNowhere,
    HardLinkOfArchive,        // {} the archive
    NameNotInCodePage,
    CannotOpenSourceFile,
    CannotReadSourceFile,
    FileChanged,
    CompressionFailed,
    NoSuchSource,
    TooManyEntries,           // {} the most files and folders packed
    FolderReachedTooOften,    // {} the most paths to one folder
    BadNames,                 // {} how many names an archive cannot hold ("2 names")
    SkipUnstorableHint,
    UnstorableLeftOut,        // {} how many names were left out ("2 names")
    SkippedUnstorable,        // {} why the name cannot be held
    PaddingOutweighsData,     // {} the block size, the MiB of padding, of data, of padding at 4096
    SkippedSummary,           // {} how many of each kind
    SkippedLinks,             // {} how many, in the summary
    SkippedDevices,
    SkippedFifos,
    SkippedSockets,
    SkippedOthers,
    // Packing: warnings about entries left out.
    SkippedLink,
    SkippedDevice,
    SkippedFifo,
    SkippedSocket,
    SkippedOther,
    SkippedLeftover,          // {} the archive
    // Changing an archive in place (the library's EditFailure codes, and the lock).
    EditCannotRead,
    EditNotAnArchive,
    EditDamaged,
    EditAlreadyExists,
    EditNotADirectory,
    EditIsADirectory,
    EditIntoItself,
    EditTooLarge,
    EditSourceFailed,
    EditJournalFailed,
    EditWriteFailed,
    EditRollbackFailed,
    NotConfirmed,
    ArchiveBusy,
    CannotOpenForWriting,
    NothingDeleted,
    JournalCannotWrite,       // {} the archive
    JournalDamaged,           // {} the archive
    JournalCannotOpen,        // {} the archive
    JournalForeign,           // {} the journal's path
    JournalLeftAlone,         // {} the journal's path
    // Notes of the changes in place, no failures.
    UnusedRoom,               // {} unused bytes, {} the archive's size, {} the percentage
    CompactedSizes,           // {} the size before, {} after
};

// How the one-argument form prints a message.
enum class Layout {
    Plain,         // "<text>\n": the opener's and zlib's reports, printed over the progress line
    AfterNewline,  // "\n<text>\n": every other failure starts below the progress line
};

// The one-argument form's text, byte for byte as it always was.
const char* message_text(Message message);
// The option form's text: says what went wrong in words a user reads without the
// one-argument form's history (the writers' own wording stays there).
const char* option_text(Message message);
Layout classic_layout(Message message);

// The option form's text with each "{}" replaced by the next of `arguments`, in order.
std::string message_with(Message message, std::initializer_list<std::string_view> arguments);
std::string message_with(Message message, const std::vector<std::string>& arguments);

Message open_message(vfs::OpenFailure failure);
// A broken chunk sequence, each of zlib's verdicts and each refusal of the tree walk
// have messages of their own; every other kind of damaged data reads the same to the
// user.
Message data_message(vfs::DataFailure failure);
// The line the one-argument form prints before the message of `error`, or nothing: for a
// short length field, "<bytes consumed> <entry size>".
std::string data_detail(const vfs::DataError& error);
Message write_message(vfs::WriteFailure failure);
// A change refused or failed; a bad name has the writer's message for it. NotFound is
// NotFoundInArchive.
Message edit_message(const vfs::EditError& error);

}  // namespace morvask
