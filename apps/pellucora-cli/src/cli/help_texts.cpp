// The help texts, byte for byte as the program prints them.
#include "help_texts.hpp"

namespace pellucora_cli {

// The main page, for no topic and for tools, notices, help and version. Like every text here, the
// raw string begins right after `R"HELP(` and ends with one newline, as command_help promises.
// Beside the command list, it covers the shared options, how FILES are expanded (paths, folders
// with -r, `*` and `**` patterns), how unusual path bytes are printed as $'...', and the exit
// codes; 2 and 3 are the usage and no-input codes that cli_error_from_input chooses between.
const char* const kHelpMain = R"HELP(pellucora-cli: Pellucora on the command line. Converts, compresses and cleans files on this
computer; nothing is uploaded. Works without a window, in scripts and over SSH.

USAGE:
    pellucora-cli <COMMAND> [OPTIONS] [FILES...]

MAKING FILES (results go next to each file, under a new name; inputs are never changed):
    convert FILES... --to EXT     Convert to another format: png, jpg, webp, mp4, mp3, pdf, docx...
    compress FILES...             Make pictures, video, sound and PDFs smaller
    strip FILES...                Copy without metadata (EXIF and GPS, tags, PDF document info)
    merge PDFS...                 Join PDFs into one, in the order given
    pdf pages PDF --pages LIST    Reorder, remove, repeat or turn pages (see `help pdf`)
    pdf split PDF [--ranges LIST] Cut a PDF into parts
    video EDIT VIDEOS...          trim, crop, speed, split, frames, join, redact, resize, mute, subtitles (`help video`)
    audio EDIT FILES...           trim, normalize, bleep, channels, visualize, fade, bitrate (`help audio`)
    image EDIT PICTURES...        crop, adjust, frame, collage, redact, annotate, resize (`help image`)
    metadata FILES... OPTIONS     Change, remove or set metadata fields (`help metadata`)
    zip FILES...                  Pack files and folders into one ZIP
    extract ARCHIVES...           Unpack ZIP, TAR, TAR.GZ archives
    run OPERATION FILES...        Run any operation by its id (see `ops`)

AI APPS:
    mcp                           Serve AI apps over MCP on standard input and output

FINDING OUT:
    ops [FILES...]                What can be done with FILES (everything, without FILES)
    inspect FILES...              Pages, picture size, length: what you need to choose numbers
    tools                         The converters found: FFmpeg, Ghostscript, LibreOffice
    notices                       Licences of the open-source parts, FFmpeg's included

OPTIONS:
    -o, --out DIR        Write the results into DIR (made if needed)
    -r, --recursive      Take the files inside folders
    -j, --jobs N         Files to work on at once (default: what suits the converter)
        --fail-fast      Stop at the first file that fails
        --json           Print the result as JSON on standard output
    -q, --quiet          No progress on standard error
    -h, --help           Help (`pellucora-cli help COMMAND` for one command)
    -V, --version        The version

FILES can be paths, folders (with -r) or patterns such as `*.jpg` or `photos/**/*.png`.
Standard output gets the paths of the files made, one per line (or the JSON); progress
and errors go to standard error. A path holding a line break, another control character
or bytes that are not UTF-8 is printed as $'...' with backslash escapes (\n, \t, \xff),
which bash, zsh and ksh read back as the same name; so is such a name that a message
quotes from inside a file (an archive's entry), while --json gives it as it is.

EXIT CODES:
    0  everything done
    1  some files failed
    2  wrong command or option
    3  no such file, or no match
    4  a converter is missing      130 interrupted (Ctrl+C)
)HELP";

// Page for `convert`: one usage line and four examples. The formats each kind of file can become
// are not listed; the text sends the reader to `ops FILE` for them.
const char* const kHelpConvert = R"HELP(pellucora-cli convert FILES... --to EXT [-o DIR] [-r] [-j N] [--json]

Converts each file to EXT. The format each kind of file can go to is listed by
`pellucora-cli ops FILE`. Examples:

    pellucora-cli convert photo.heic --to jpg
    pellucora-cli convert *.png --to webp -o web/
    pellucora-cli convert talk.mov --to mp4
    pellucora-cli convert -r scans --to pdf
)HELP";

// Page for `compress`. It spells out the --target forms (a share such as `50%` or a size such as
// `2MB`), how each kind of file approaches the target, and that a result over target is kept with
// a warning, `over_target` in --json and exit code 0. It also names the converter each kind needs,
// pictures needing none.
const char* const kHelpCompress = R"HELP(pellucora-cli compress FILES... [--strong] [--target SIZE] [--max-side PX | --half]
                               [--height PX] [-o DIR] [-r] [-j N] [--json]

Makes pictures, video, sound and PDFs smaller; each result is named `NAME (compressed).EXT`.

    --strong          Smaller files, lower quality (default: balanced)
    --target SIZE     What each result must fit: a share of the original (`50%`) or a size
                      (`2MB`, `500KB`). Pictures search the best quality that fits; video and
                      sound aim their bitrate at it; PDFs step down until one fits. A result
                      over its target is kept, with a warning on standard error and
                      `over_target` in --json; the exit code stays 0.
    --max-side PX     Pictures: make the longest side at most PX pixels
    --half            Pictures: half the width and height
    --height PX       Video: at most PX pixels high (1080, 720, 480...)

Video and sound need FFmpeg, PDFs need Ghostscript; pictures need nothing.
)HELP";

// Page for `strip`: what metadata goes (camera and GPS EXIF, tags, PDF author and title), the
// result name `NAME (no metadata).EXT`, and that a photo keeps its orientation.
const char* const kHelpStrip = R"HELP(pellucora-cli strip FILES... [-o DIR] [-r] [-j N] [--json]

Writes a copy of each picture, video, sound file or PDF without its metadata (EXIF with the
camera and GPS position, tags, the PDF's author and title...), named `NAME (no metadata).EXT`.
A photo keeps its orientation, so it still shows the right way up.
)HELP";

// Page for `merge`. The result is named after the first PDF, as `NAME (merged).pdf`; `pdf merge`
// in the pdf page points back to this same join.
const char* const kHelpMerge = R"HELP(pellucora-cli merge PDFS... [-o DIR] [--json]

Joins the PDFs into one, in the order given, named after the first: `NAME (merged).pdf`.
)HELP";

// Page for `zip`, the one command whose items may be folders kept whole, which is what
// FolderMode::Keep provides.
const char* const kHelpZip = R"HELP(pellucora-cli zip FILES... [-o DIR] [--json]

Packs the files and folders into one ZIP named after the first.
)HELP";

// Page for `extract`, giving its rule for where results land: a lone file or folder inside the
// archive comes out as itself, and anything else comes out in a new folder named after the
// archive.
const char* const kHelpExtract = R"HELP(pellucora-cli extract ARCHIVES... [-o DIR] [-r] [-j N] [--json]

Unpacks each archive next to it (or in DIR): an archive that holds one file
or one folder gives that file or folder, any other a new folder named after it.
)HELP";

// Page for `run`. Its example ids (`img.png`, `tool.rotate_cw`, `edit.compress`...) show the forms
// that `ops` lists.
const char* const kHelpRun = R"HELP(pellucora-cli run OPERATION FILES... [-o DIR] [-r] [-j N] [--json]

Runs one operation by its id, as `pellucora-cli ops` lists them: `img.png`, `vid.mp4`,
`tool.rotate_cw`, `tool.split_pdf`, `tool.denoise`, `edit.compress`...
)HELP";

// Page for `pdf`: usage lines for pages, split, merge, redact and the --params form. It defines
// the page LIST syntax (single pages, ranges, backwards ranges, open ends, `@90` turns in
// --pages), explains that redact turns affected pages into pictures and needs Ghostscript, and
// ends with a sample JSON object for `pdf pages`.
const char* const kHelpPdf = R"HELP(pellucora-cli pdf pages PDFS... [--pages LIST] [--remove LIST] [--rotate PAGE:TURN,...] [--same-width]
pellucora-cli pdf split PDFS... [--ranges LIST | --every N]
pellucora-cli pdf merge PDFS... [--same-width]
pellucora-cli pdf redact PDFS... --area X,Y,W,H[@LIST] [--area ...] [--color #rrggbb] [--dpi 200]
pellucora-cli pdf EDIT PDFS... --params FILE.json

Edits PDFs without re-rendering them: pages are copied as they are. Only `redact` differs.

LIST is like a print dialog: pages and ranges separated by commas, counted from 1.
`5`, `2-4`, `4-2` (backwards), `7-` (to the end), `-3` (from the start); in --pages an
entry can be turned clockwise with `@90`, `@180` or `@270`.

pdf pages   The pages of the result, in order: `--pages 3,1-2,5-` or `--pages 1,2@90,2`.
            --remove leaves pages of the input out; --rotate 2:90,5:180 turns every copy
            of those pages; --same-width scales wider pages down to the narrowest one.
            Result: NAME (organized).pdf
pdf split   One part per range (`--ranges 1-3,4-9,10-`), a part every N pages (`--every 2`),
            or one part per page. Several parts go in a folder NAME (parts).
pdf merge   The same as `merge`: one PDF from all, in the order given.
pdf redact  Remove areas for good. Needs Ghostscript. Areas are points from the top left of the
            page as shown (72 to the inch; `pellucora-cli inspect` gives each page's size), on
            the pages of @LIST, or on every page. A page with an area becomes a picture, so its
            text can no longer be selected; the other pages stay as they are. Bookmarks,
            attachments, the form list and document information go too.
            Result: NAME (redacted).pdf

--params FILE.json takes the parameters as JSON, as AI apps send them over MCP:
    {"pages": "3,1-2", "remove": "4", "rotate": "", "same_width": false}
)HELP";

// Page for `video`: usage lines for its ten edit words and the --params form. It gives the time
// forms (90, 1:30, 0:01:30.5) that parse_time reads, the X,Y,W,H area form in displayed pixels,
// each edit's result name, and the libass requirement for subtitles.
const char* const kHelpVideo = R"HELP(pellucora-cli video trim   VIDEOS... [--from T] [--to T] [--fast] [--no-audio]
pellucora-cli video crop   VIDEOS... --area X,Y,W,H [--turn 90|180|270] [--size WxH]
pellucora-cli video speed  VIDEOS... --factor 0.25..4 [--change-pitch]
pellucora-cli video split  VIDEOS... --at T,T,... | --parts N
pellucora-cli video frames VIDEOS... --at T,T,... | --every T
pellucora-cli video join   VIDEOS...
pellucora-cli video redact VIDEOS... --area X,Y,W,H[@FROM-TO] [--area ...] [--blur | --color #rrggbb]
pellucora-cli video resize VIDEOS... [--width W] [--height H]
pellucora-cli video mute   VIDEOS...
pellucora-cli video subtitles VIDEOS... --file SUBTITLES [--size 24]
pellucora-cli video EDIT   VIDEOS... --params FILE.json

Needs FFmpeg. Times are seconds or clock times: 90, 1:30, 0:01:30.5. Areas are pixels of the
picture as it is shown (`pellucora-cli inspect` gives its size), from the top left corner.

trim     Keep FROM..TO (the end when --to is left out). Re-encoded to MP4 for an exact cut;
         --fast copies the streams, cut at key frames. Result: NAME (trimmed).mp4
crop     Keep the area, then turn it clockwise. Result: NAME (cropped).mp4
speed    2 plays twice as fast; voices keep their pitch unless --change-pitch.
split    Cut at the times given, or into N equal clips: a folder NAME (clips).
frames   PNG pictures at the times given, or one every T seconds: a folder NAME (frames).
join     One video after another, each fitted to the first one's size: NAME (joined).mp4
redact   Cover areas, each for a time (all of it without @FROM-TO), black or blurred.
resize   Keep the proportions; with both --width and --height it fits inside them.
         Result: NAME (resized).mp4
mute     Leave the sound out, without encoding the picture again: NAME (no sound).EXT
subtitles  Draw an SRT, VTT, ASS or SSA file (UTF-8) into the picture: NAME (subtitled).mp4.
         Needs an FFmpeg with libass; `pellucora-cli tools` says whether this one has it.
)HELP";

// Page for `audio`: usage lines for its seven edit words and the --params form. It states the
// allowed ranges (channel volume 0 to 2, bitrate 8 to 512 kbps), the suggested loudness targets,
// and that results keep the input's format, with WAV, FLAC and AIFF having no bitrate.
const char* const kHelpAudio = R"HELP(pellucora-cli audio trim      FILES... [--from T] [--to T] [--auto] [--shorten-pauses]
pellucora-cli audio normalize FILES... [--lufs -16] [--lra 11] [--peak -1.5]
pellucora-cli audio bleep     FILES... --at FROM-TO,FROM-TO,...
pellucora-cli audio channels  FILES... --mono | --stereo [--left 1] [--right 1]
pellucora-cli audio visualize FILES... [--still] [--shape landscape|portrait|square] [--color #rrggbb]
pellucora-cli audio fade      FILES... [--fade-in T] [--fade-out T]
pellucora-cli audio bitrate   FILES... --kbps 128
pellucora-cli audio EDIT      FILES... --params FILE.json

Needs FFmpeg. Works on sound files and on the sound of videos. Results keep the input's format.

trim       Keep FROM..TO; --auto cuts the silence at both ends instead; --shorten-pauses
           makes pauses inside half a second long.
normalize  Even out the loudness to --lufs (-16: podcasts and online video, -14: music).
bleep      Replace each section with a beep.
channels   Make it mono or stereo, with a volume (0 to 2) for each side.
visualize  The waveform as bars: an MP4 with the sound that lights them as it plays, or a
           PNG with --still; landscape 1920x1080, portrait 1080x1920 or square.
fade       Bring the sound up at the start and down at the end, over the times given.
bitrate    Encode again at this many kilobits per second (8 to 512), in the same format;
           WAV, FLAC and AIFF have no bitrate.
)HELP";

// Page for `image`: usage lines for its seven edit words. It notes that annotate takes its marks
// only through --params, gives a sample marks JSON and the shape names, lists every adjust slider
// with its range, and explains that crop turns and mirrors before cutting the area.
const char* const kHelpImage = R"HELP(pellucora-cli image crop     PICTURES... --area X,Y,W,H [--turn 90|180|270] [--flip-h] [--flip-v] [--size WxH]
pellucora-cli image adjust   PICTURES... [--exposure -3..3] [--contrast -100..100] ...
pellucora-cli image frame    PICTURES... [--gradient 1..9 | --color #rrggbb | --image FILE]
                                        [--padding 8] [--corners 2] [--shadow 2] [--blur 3] [--ratio 4:5]
pellucora-cli image collage  PICTURES... [--layout grid|row|column|featured] [--columns N]
                                        [--ratio 1:1] [--width 2048] [--whole] [--spacing 16]
                                        [--corners 0] [--background #ffffff]
pellucora-cli image redact   PICTURES... --area X,Y,W,H[@ellipse | @U,V;U,V;U,V] [--area ...]
                                        [--blur | --color #rrggbb]
pellucora-cli image annotate PICTURES... --params marks.json
pellucora-cli image resize   PICTURES... [--width W] [--height H] | --percent 50
pellucora-cli image EDIT     PICTURES... --params FILE.json

Pixels of the picture as it is (`pellucora-cli inspect` gives its size), from the top left.
Results keep the picture's format when it can be written, PNG otherwise.

crop     Turn and mirror first, then keep the area (in the turned picture); --size resizes the
         result exactly, e.g. 1080x1350 for an Instagram portrait post.
adjust   The Photo window's sliders: --exposure, --brightness, --contrast, --highlights,
         --shadows, --whites, --blacks, --gamma, --temperature, --tint, --saturation,
         --vibrance, --hue (-180..180), --clarity, --dehaze (-100..100), --sharpness,
         --noise-reduction, --grain (0..100).
frame    The picture on a new canvas; padding, corners, shadow and blur are percent of its
         longer side.
collage  The pictures in one JPEG, in the order given.
redact   Cover areas: a box, the ellipse in it, or a free outline of points 0..1 in the box.
annotate Marks as JSON, for example:
           {"marks": [{"shape": "arrow", "from": [10, 10], "to": [200, 120]},
                      {"shape": "text", "at": [20, 300], "text": "Here", "size": 48,
                       "color": "#ffffff"}]}
         Shapes: arrow, rectangle, ellipse, pen, highlight, text, callout, number,
         magnifier, picture (with a path).
resize   Keep the proportions; with both --width and --height it fits inside them.
)HELP";

// Page for `metadata`, whose usage puts options after FILES. It names fields as GROUP/KEY as
// `inspect` lists them, says only text fields can be set, and details what --remove-camera removes
// and what it leaves, such as dates, exposure settings and the names of editing programs.
const char* const kHelpMetadata =
    R"HELP(pellucora-cli metadata FILES... [--remove-all] [--remove-camera] [--remove FIELD]... [--set FIELD=VALUE]...

Writes a copy with the metadata changed, named NAME (edited).EXT. Fields are named GROUP/KEY,
as `pellucora-cli inspect FILE` lists them: file/Title, image/Model, gps/GPSLatitude,
track1-audio/title... Only text fields can be set; any field can be removed. A photo keeps its
orientation. (`pellucora-cli strip FILES` is the quick way to remove everything.)

--remove-camera removes the camera (make, model, serial numbers, lens, maker notes, software,
image id) and every GPS position: the EXIF GPS fields, the GPS properties of XMP, a video's
location. Dates and exposure settings stay. A JPEG's records of other makers (GoPro, FLIR) go
whole and its embedded previews keep only their orientation; the names of the programs that made
or edited a file (XMP CreatorTool and history, a PDF's Creator and Producer) stay.
)HELP";

// Page for `ops`: with FILES it lists what applies to all of them together, and without FILES it
// lists every operation and the kinds of file each takes.
const char* const kHelpOps = R"HELP(pellucora-cli ops [FILES...] [--json]

Lists what can be done with all of FILES together, with the command for each. Without FILES,
lists every operation and the kinds of file it takes. Operations marked interactive open an
editor window of the Pellucora app.
)HELP";

// Page for `inspect`, which reports the sizes, page counts and lengths that the edit pages refer
// the reader to when choosing numbers.
const char* const kHelpInspect = R"HELP(pellucora-cli inspect FILES... [--json]

Shows what an edit needs to know about each file: its kind and size, a PDF's number of pages,
a picture's or video's width and height, a video's or sound's length. Changes nothing.
)HELP";

// Page for `mcp`: it serves over standard input and output with no network listener, shows a
// sample client configuration that starts the program with `mcp`, lists the tool names, and notes
// that --open-editor adds open_editor.
const char* const kHelpMcp = R"HELP(pellucora-cli mcp [--open-editor]

Serves AI apps on this computer (Claude, ChatGPT/Codex, Cursor, VS Code...) over the Model
Context Protocol on standard input and output. An AI app starts it; there is no network
listener. Settings, AI apps in the Pellucora app writes the configuration for you, or add:

    { "mcpServers": { "pellucora": { "command": "/path/to/pellucora-cli", "args": ["mcp"] } } }

Tools: list_operations, inspect, convert, run_operation, compress, strip_metadata, metadata,
one per edit (pdf_pages, video_trim, audio_normalize, image_crop... as `pellucora-cli ops`
lists them), zip and extract.
--open-editor adds open_editor, which opens an editor window of the Pellucora app.
)HELP";

}  // namespace pellucora_cli
