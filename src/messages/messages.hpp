// Every text the program shows, in one table. The texts are written here in UTF-8 and converted
// to the output encoding when printed, so each exists exactly once.
#pragma once

#include <string>

namespace vmx {

namespace text {

// The first line of the usage text and of the banner; a macro so both are built from it.
#define VMX_TITLE "ヴェルモア２画像ＢＭＰ変換\tv.1.30α1\tProgramed by ROVANE"

// One formatted print; the seven %s take the command descriptions in the order e, n, w, v, d, s, m.
inline constexpr char kUsage[] = VMX_TITLE
    "\n"
    "\n"
    "usage : vmxbmp.exe commnad [option] Write_Dir Read_Drive\n"
    "\n"
    "command : (省略不可)\n"
    "        e\t%s\n"
    "        n\t%s\n"
    "        w\t%s\n"
    "        v\t%s\n"
    "       (d\t%s)\n"
    "       (s\t%s)\n"
    "       (m\t%s)\n"
    "       括弧付きコマンドは変換後ファイルにゴミが入ります。\n"
    "\n"
    "option : (省略可)\n"
    "\t-a               アスペクト比修正\n"
    "\t-n[num]-[num]    変換ＣＧ番号(n,d,sコマンド)\n"
    "\n"
    "example : vmxewbmp e -a c: d:\n"
    "\tアスペクト比修正有りでDドライブのＣＤから\n"
    "\tCドライブのカレントディレクトリへアイキャッチを変換します。\n";

inline constexpr char kBanner[] = VMX_TITLE "\n\n";

inline constexpr char kDescEyecatch[] = "アイキャッチ画像を変換します。(320x224~)";
inline constexpr char kDescBackground[] = "一般背景、イベント画像を変換します。(288x144~)";
inline constexpr char kDescWallpaper[] = "壁紙、タイトル、ED写真を変換します。(320x224~)";
inline constexpr char kDescEvent32k[] = "３２ｋ色イベント画像を変換します。(288x144~)";
inline constexpr char kDescEnding[] = "ＥＤ用画像を変換します。";
inline constexpr char kDescStaffRoll[] = "スタッフロール用画像を変換します。";
inline constexpr char kDescMinigame[] = "ミニゲーム首席取得用画像を変換します。";

inline constexpr char kTooManyOptions[] = "オプションが多すぎます。\n";
inline constexpr char kBadRange[] = "-nオプションの値が異常です。\n";
inline constexpr char kInvalidOption[] = "無効なオプション %s\n";
inline constexpr char kInvalidCommand[] = "無効なコマンド %s\n";
inline constexpr char kNotFound[] = "[%s]が見つかりません。\n";

inline constexpr char kDiscRequired[] = "ヴェルモア２のＣＤが必要です。\n";
inline constexpr char kNotTheDisc[] = "ヴェルモア２のＣＤではありません。\n";

inline constexpr char kTempMissing[] = "テンポラリ[%s]は存在しません。\n";
inline constexpr char kTempSetTo[] = "テンンポラリは、[%s]に設定されました。\n";
inline constexpr char kTempIs[] = "テンンポラリ[%s]\n";

inline constexpr char kDetected[] =
    "ヴェルモア２ CD No.%d が検出されました。\n\n%s\nアスペクト比を修正しま";
inline constexpr char kAspectOn[] = "す。\noutput : 24bit color bitmap file\n\n";
inline constexpr char kAspectOff[] = "せん。\n";
inline constexpr char kOutput24[] = "output : 24bit color bitmap file\n\n";
inline constexpr char kOutput8[] = "output : 8bit color bitmap file\n\n";

inline constexpr char kRangeAll[] = "全画像を変換します。\n";
inline constexpr char kRangeNumber[] = "No.%d ";
inline constexpr char kRangeLow[] = "No.%d";
inline constexpr char kRangeDash[] = " - ";
inline constexpr char kRangeEnd[] = "を変換します。\n";
inline constexpr char kNoPicture[] = "指定番号のＣＧは存在しません。\n";

inline constexpr char kPlaceholderDot[] = ".";
inline constexpr char kLineFeed[] = "\n";
inline constexpr char kEcho[] = "%s\r\n";

// Faults the original left unreported: a file that cannot be written, a header no picture has.
inline constexpr char kCannotWrite[] = "[%s]に書き込めません。\n";
inline constexpr char kBadHeader[] = "No.%dの画像ヘッダが異常です。\n";

}  // namespace text

// Formatted print of a program text to standard output, in the output encoding. Arguments
// (paths, option texts) are inserted as they are.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);
// The same on the console echo channel.
[[gnu::format(printf, 1, 2)]] void echo(const char* format, ...);
// A program text in the output encoding, for use as an argument of another text.
std::string own_text(const char* utf8);
// A program text in the output encoding, formatted.
[[gnu::format(printf, 1, 2)]] std::string own_format(const char* format, ...);
// Plain formatting for names and paths; no encoding applies.
[[gnu::format(printf, 1, 2)]] std::string format(const char* format, ...);
// Prints the message, removes what an unfinished run leaves and ends with exit status 1.
[[noreturn, gnu::format(printf, 1, 2)]] void fatal(const char* format, ...);

// Thrown by fatal; main turns it into the exit status. Tests and fuzzers catch it.
struct ExitRequest {
    int status;
};

// Ends the run like fatal when standard output or the echo could not be written: a run whose
// report is lost must not look like a success.
void check_console();

// Damage a conversion cannot go past. The converters throw it; the program decides whether it
// ends the run (vmxbmp) or is counted while the run goes on with the next archive (vmxart).
enum class Fault {
    kBadHeader,    // number: the picture whose record header no picture can have
    kCannotWrite,  // path: the file that could not be written
    kNoPicture,    // nothing in the selected range
};
struct ConversionFailure {
    Fault fault;
    int number = 0;
    std::string path;
    std::string reason = {};  // kCannotWrite: what the encoder said, where it said anything
};

// An error that lets the caller go on: one line on standard error, counted.
[[gnu::format(printf, 1, 2)]] void error(const char* format, ...);
int error_count();
// 1 once any error was counted, else 0.
int exit_status_for_errors();

}  // namespace vmx
