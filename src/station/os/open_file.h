// Opening a file by its UTF-8 name, as std::fopen takes a mode: std::fopen on POSIX
// (open_file_posix.cpp), _wfopen with the name in UTF-16 on Windows
// (open_file_win32.cpp), where std::fopen would read the name in the ANSI code page
// and open another file, or none.
#pragma once

#include <cstdio>
#include <string>

std::FILE* openFile(const std::string& path, const char* mode);
