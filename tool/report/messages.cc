#include "report/messages.h"

#include <cstddef>
#include <iterator>
#include <new>

#include "report/failure.h"

namespace morvask {

namespace {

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
    {Message::CannotEnterFolder, "cannot make or enter this folder", Layout::AfterNewline},
    {Message::StandardOutputLost, "write error on standard output", Layout::AfterNewline},
    {Message::MountUnavailable, "mounting is not available on this system", Layout::AfterNewline},
    {Message::CannotMount, "cannot mount on this folder", Layout::AfterNewline},
};

constexpr bool table_in_enum_order() {
    for (std::size_t i = 0; i < std::size(TABLE); ++i) {
        if (static_cast<std::size_t>(TABLE[i].message) != i) return false;
    }
    return static_cast<std::size_t>(Message::CannotMount) + 1 == std::size(TABLE);
}
static_assert(table_in_enum_order(), "TABLE must list every Message in enum order");

const Entry& entry(Message message) { return TABLE[static_cast<std::size_t>(message)]; }

}  // namespace

const char* message_text(Message message) { return entry(message).text; }
const char* option_text(Message message) {
    const Entry& e = entry(message);
    return e.option_text != nullptr ? e.option_text : e.text;
}
Layout classic_layout(Message message) { return entry(message).layout; }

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
        default:  // damaged blocks, chains, indexes
            break;
    }
    return Message::ArchiveData;
}

std::string data_detail(const vfs::DataError& error) {
    if (error.failure() != vfs::DataFailure::ShortLengthField) return std::string();
    return std::to_string(error.data_position()) + " " + std::to_string(error.data_size());
}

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
