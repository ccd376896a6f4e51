/*
 * Declares the constant help texts of the command-line program: one for the main help and one for
 * each subcommand (convert, compress, pdf, mcp and the rest). Both the pointer and the characters
 * it points to are read-only.
 */
#pragma once
/// The fixed help texts; each ends with one newline.

namespace pellucora_cli {

extern const char* const kHelpMain;
extern const char* const kHelpConvert;
extern const char* const kHelpCompress;
extern const char* const kHelpStrip;
extern const char* const kHelpMerge;
extern const char* const kHelpZip;
extern const char* const kHelpExtract;
extern const char* const kHelpRun;
extern const char* const kHelpPdf;
extern const char* const kHelpVideo;
extern const char* const kHelpAudio;
extern const char* const kHelpImage;
extern const char* const kHelpMetadata;
extern const char* const kHelpOps;
extern const char* const kHelpInspect;
extern const char* const kHelpMcp;

}  // namespace pellucora_cli
