// File type identification by content: the first bytes of a file held against
// the extension its name claims. Stateless, no allocation, thread-safe; reads
// at most the first 100 bytes (103 after a UTF-8 mark in the XML checks).
#pragma once

#include <cstdint>

// Rows of the signature table (extension, lower-case hex signature); rows of
// one extension stand together. g_nFileTypeCnt rows are consulted.
extern const char* const g_szFileTypeExt[];
extern const char* const g_szFileTypeHead[];
extern const int g_nFileTypeCnt;
// Signatures allowed for a file without extension ("[CLIPINFO]").
extern const char* const g_szSpecialNullFileHead[];
extern const int g_szSpecialNullFileCnt;
// Box types accepted for mp4 and atom types for mov, as hex text.
extern const char* const szMp4BoxType[];
extern const int szMp4BoxTypeCnt;
extern const char* const szMovFileAtomType[];
extern const int szMovFileAtomTypeCnt;
// TGA image type codes accepted.
extern const int FileType[];
extern const int FileTypeCnt;

// Bytes examined by the head check and size of a head text buffer.
inline constexpr int kFileHeadBytes = 100;
inline constexpr int kFileHeadTextSize = 256;

// 0 when the head fits the extension (or calls for no examination), -1 when
// not; an executable (MZ) under any name but exe/dll is always -1. A null
// extension, null data or len <= 0 gives 0.
int CheckFileHead(const char* ext, const unsigned char* data, int len);

// Writes the first min(len, 100) bytes as lower-case hex into text (size >=
// 201) and terminates it; returns the number of characters.
int BuildFileHeadText(const unsigned char* data, int len, char* text, int text_size);

// Format checks on head data: 0 fits, -1 does not.
int check_mxf(const unsigned char* data, int len);
int check_mp3(const unsigned char* data, int len);
int check_avi(const unsigned char* data, int len);
int check_wav(const unsigned char* data, int len);
int check_jpg(const unsigned char* data, int len);
int check_tga(const unsigned char* data, int len);
int check_fli_flc(const unsigned char* data, int len);
int check_tif(const unsigned char* data, int len);
int check_xml(const unsigned char* data, int len);
int check_dyclp(const unsigned char* data, int len);
int check_dyclp_xml(const unsigned char* data, int len);
int check_dyclp_custom(const unsigned char* data, int len);
int check_dbf(const unsigned char* data, int len);
// Fits when len > 1 and the data begin MZ; null data or len <= 0 also fit.
int check_exe(const unsigned char* data, int len);
// Format checks on the head text (hex, NUL-terminated): box/atom type at bytes 4-7.
int check_mp4(const char* head_text);
int check_mov(const char* head_text);
