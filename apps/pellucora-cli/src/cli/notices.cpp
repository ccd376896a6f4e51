// The licence notices of the open-source libraries the program is built from.
#include "help.hpp"

namespace pellucora_cli {
namespace {

// A raw string with its own NOTICES delimiter, so the quotes and parentheses in the notices cannot
// end it early. The text begins right after the opening parenthesis and ends with a newline.
// Dashed rules separate one block per part. The MIT and BSD 3-clause texts are written once, after
// the parts that use them, and those parts point to them as below or above, so a moved or added
// block must keep that order. The first paragraph names which parts are built in and which are
// shared libraries, and it has to stay in step with the blocks.
constexpr std::string_view kNotices = R"NOTICES(pellucora-cli uses the open-source software listed below. Each part keeps its own licence;
the notices and licence conditions follow. {fmt}, toml++, nlohmann-json, zlib, libpng,
libjpeg-turbo, libwebp, giflib, libdeflate, qpdf and the GCC C++ runtime are built into the
program; the others are shared libraries of this computer, mimalloc loaded at start and the
rest when a command first needs them, and can each be replaced by a compatible version.

--------------------------------------------------------------------------------
{fmt}
Copyright (c) 2012 - present, Victor Zverovich and {fmt} contributors
Licence: MIT

--------------------------------------------------------------------------------
JSON for Modern C++ (nlohmann-json)
Copyright (c) 2013-2022 Niels Lohmann
Licence: MIT

--------------------------------------------------------------------------------
toml++
Copyright (c) Mark Gillard
Licence: MIT

--------------------------------------------------------------------------------
HarfBuzz
Copyright (c) 2010-2022 Google, Inc.; 2015-2020 Ebrahim Byagowi; 2012-2015 Mozilla Foundation;
2009-2012 Red Hat, Inc.; and others
Licence: "Old MIT" (see the MIT licence below)

--------------------------------------------------------------------------------
giflib
Copyright (c) 1997 Eric S. Raymond and the giflib contributors
Licence: MIT

--------------------------------------------------------------------------------
libdeflate
Copyright 2016 Eric Biggers
Licence: MIT

--------------------------------------------------------------------------------
mimalloc
Copyright (c) 2018-2023 Microsoft Corporation, Daan Leijen
Licence: MIT

--------------------------------------------------------------------------------
libxml2
Copyright (C) 1998-2012 Daniel Veillard
Licence: MIT

--------------------------------------------------------------------------------
Fontconfig
Copyright (c) 2000-2007 Keith Packard; 2005 Patrick Lam; 2009 Roozbeh Pournader;
2008-2009 Red Hat, Inc.; 2008 Danilo Segan; 2012 Google, Inc.
Licence: MIT-style (permission to use, copy, modify, distribute and sell, with the notice kept)

--------------------------------------------------------------------------------
The MIT licence, as used by the parts above

Permission is hereby granted, free of charge, to any person obtaining a copy of this software
and associated documentation files (the "Software"), to deal in the Software without
restriction, including without limitation the rights to use, copy, modify, merge, publish,
distribute, sublicense, and/or sell copies of the Software, and to permit persons to whom the
Software is furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all copies or
substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING
BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND
NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM,
DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.

--------------------------------------------------------------------------------
libwebp
Copyright (c) 2010, Google Inc. All rights reserved.
Licence: BSD 3-clause (below)

--------------------------------------------------------------------------------
libjpeg-turbo
Copyright (C) 2009-2022 D. R. Commander; 2015 Viktor Szathmary; 1991-2020 Thomas G. Lane,
Guido Vollbeding (the Independent JPEG Group)
Licence: the IJG licence and BSD 3-clause (below). This software is based in part on the work
of the Independent JPEG Group.

--------------------------------------------------------------------------------
libzip
Copyright (C) 1999-2020 Dieter Baron and Thomas Klausner
Licence: BSD 3-clause (below)

--------------------------------------------------------------------------------
The BSD 3-clause licence, as used by the parts above

Redistribution and use in source and binary forms, with or without modification, are permitted
provided that the following conditions are met:
1. Redistributions of source code must retain the above copyright notice, this list of
   conditions and the following disclaimer.
2. Redistributions in binary form must reproduce the above copyright notice, this list of
   conditions and the following disclaimer in the documentation and/or other materials
   provided with the distribution.
3. Neither the name of the copyright holder nor the names of its contributors may be used to
   endorse or promote products derived from this software without specific prior written
   permission.

THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS "AS IS" AND ANY EXPRESS OR
IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE IMPLIED WARRANTIES OF MERCHANTABILITY AND
FITNESS FOR A PARTICULAR PURPOSE ARE DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT HOLDER OR
CONTRIBUTORS BE LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR CONSEQUENTIAL
DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS OR SERVICES; LOSS OF USE,
DATA, OR PROFITS; OR BUSINESS INTERRUPTION) HOWEVER CAUSED AND ON ANY THEORY OF LIABILITY,
WHETHER IN CONTRACT, STRICT LIABILITY, OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE) ARISING IN
ANY WAY OUT OF THE USE OF THIS SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.

--------------------------------------------------------------------------------
libarchive
Copyright (c) 2003-2018 Tim Kientzle and the libarchive contributors
Licence: BSD 2-clause (the 3-clause text above without its third condition)

--------------------------------------------------------------------------------
qpdf
Copyright (c) 2005-2023 Jay Berkenbilt and the qpdf contributors
Licence: Apache License, Version 2.0. You may not use these files except in compliance with
the License; its full text is at /usr/share/common-licenses/Apache-2.0 on Debian systems.
Distributed on an "AS IS" BASIS, WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND.

--------------------------------------------------------------------------------
cairo
Copyright (c) 2002-2018 University of Southern California, Red Hat, Inc., and others
Licence: GNU Lesser General Public License version 2.1 (or, at your choice, the Mozilla Public
License 1.1). The full text of the LGPL is at /usr/share/common-licenses/LGPL-2.1 on Debian
systems. cairo is loaded as a shared library and can be replaced by a compatible version.

--------------------------------------------------------------------------------
GnuTLS (used by qpdf for encrypted PDFs and checksums)
Copyright (c) 2000-2022 Free Software Foundation, Inc. and the GnuTLS contributors
Licence: GNU Lesser General Public License version 2.1 or later; the full text is at
/usr/share/common-licenses/LGPL-2.1 on Debian systems. GnuTLS is loaded as a shared library
and can be replaced by a compatible version.

--------------------------------------------------------------------------------
GCC runtime (libstdc++, libgcc)
Copyright (C) Free Software Foundation, Inc.
Licence: GNU General Public License version 3 with the GCC Runtime Library Exception 3.1, which
allows it to be combined with programs under any licence.

--------------------------------------------------------------------------------
FreeType
Portions of this software are copyright (c) 1996-2022 The FreeType Project
(www.freetype.org). All rights reserved.
Licence: the FreeType License (FTL)

--------------------------------------------------------------------------------
libpng
Copyright (c) 1995-2022 The PNG Reference Library Authors; 1998-2018 Glenn Randers-Pehrson;
1996-1997 Andreas Dilger; 1995-1996 Guy Eric Schalnat, Group 42, Inc.
Licence: the PNG Reference Library License version 2. The software is supplied "AS IS",
without warranty of any kind.

--------------------------------------------------------------------------------
LibTIFF
Copyright (c) 1988-1997 Sam Leffler; 1991-1997 Silicon Graphics, Inc.
Licence: the LibTIFF licence. Permission to use, copy, modify, distribute, and sell this
software and its documentation for any purpose is hereby granted without fee, provided that
the above copyright notices and this permission notice appear in all copies. THE SOFTWARE IS
PROVIDED "AS-IS" AND WITHOUT WARRANTY OF ANY KIND.

--------------------------------------------------------------------------------
zlib
Copyright (C) 1995-2022 Jean-loup Gailly and Mark Adler
Licence: the zlib licence. This software is provided 'as-is', without any express or implied
warranty. Permission is granted to anyone to use this software for any purpose, including
commercial applications, and to alter it and redistribute it freely, subject to: the origin
must not be misrepresented; altered versions must be plainly marked as such; this notice may
not be removed or altered from any source distribution.

--------------------------------------------------------------------------------
External programs (started as separate processes, not linked)
FFmpeg (LGPL 2.1 or later, GPL with some options), Ghostscript (AGPL 3) and LibreOffice
(MPL 2.0) are used when they are installed on this computer. Their licences and sources come
with them.
)NOTICES";

}  // namespace

// The view points into static storage that lives as long as the program, so callers may keep it
// without copying and it never dangles.
std::string_view fixed_notices_text() { return kNotices; }

}  // namespace pellucora_cli
