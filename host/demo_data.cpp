/*
 * Builds a folder of sample table files. Each name listed in BackupTables gets its own SQLite file
 * <name>.adt holding one table of that name, filled with fixed rows or, for Colors and Detail when
 * a row count is asked for, with rows from a seeded generator. Rows are kept as lists of Cells and
 * bound in column order through one prepared INSERT per table, which is reused for every row.
 * CreateDemoData first refuses a folder that already holds any .adt file. It then records each
 * file as it is started, so that a failure part way removes every file made so far before the
 * error is passed on.
 */
#include "host/demo_data.hpp"

#include "platform/ascii.hpp"
#include "platform/sqlite.hpp"
#include "shared/backup_tables.hpp"
#include "shared/datetime.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace qwyn::demo {

namespace fs = std::filesystem;

namespace {

// Wraps bytes so that a Cell binds them as a blob; a plain std::string held in a Cell binds as
// text.
struct Blob {
    std::string bytes;
};
using Cell = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// Short makers keep the row tables to one call per cell. T and B take the same std::string but
// produce different variant alternatives, and that choice alone decides whether Bind uses BindText
// or BindBlob.
Cell N() { return nullptr; }
Cell I(std::int64_t v) { return v; }
Cell D(double v) { return v; }
Cell T(std::string v) { return v; }
Cell B(std::string v) { return Blob{std::move(v)}; }

using Row = std::vector<Cell>;

// Date-time as the host keeps it: days since 30 December 1899, time of day as the fraction.
double Day(int y, unsigned m, unsigned d, double hours = 0) {
    // The hours become the fraction of a day; for example, Day(2025, 3, 14, 9.25) adds 9.25 / 24 ≈
    // 0.385 to that date's day number, and the default of 0 gives a whole number.
    return EncodeDateTime(DateTimeParts{y, m, d}) + hours / 24.0;
}

// Windows colour values are 32-bit; system colours (0xFF0000nn) read back negative.
std::int64_t SysColor(std::uint32_t v) { return static_cast<std::int32_t>(v); }

// std::visit dispatches on the alternative the Cell holds. pos is the 1-based parameter position,
// and the final else can only be reached by Blob, because the other four alternatives are tested
// first.
void Bind(sqlite::Statement& st, int pos, const Cell& c) {
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::nullptr_t>) st.BindNull(pos);
            else if constexpr (std::is_same_v<V, std::int64_t>) st.BindInt(pos, v);
            else if constexpr (std::is_same_v<V, double>) st.BindDouble(pos, v);
            else if constexpr (std::is_same_v<V, std::string>) st.BindText(pos, v);
            else st.BindBlob(pos, v.bytes);
        },
        c);
}

// Builds the statement with every name passed through QuoteIdentifier and one ? per column; for
// example, table Cat with columns CatID and CatName gives INSERT INTO <Cat> (<CatID>, <CatName>)
// VALUES (?, ?).
std::string InsertSql(const std::string& table, const std::vector<std::string>& cols) {
    std::string sql = "INSERT INTO " + sqlite::QuoteIdentifier(table) + " (";
    std::string marks;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        sql += (i ? ", " : "") + sqlite::QuoteIdentifier(cols[i]);
        marks += i ? ", ?" : "?";
    }
    return sql + ") VALUES (" + marks + ")";
}

// Each row's cells go to positions 1..row.size(), so every row must list its cells in the order of
// cols. Reset after each Step lets the same prepared statement run again for the next row.
void InsertRows(sqlite::Database& db, const std::string& table, const std::vector<std::string>& cols,
                const std::vector<Row>& rows) {
    sqlite::Statement st(db, InsertSql(table, cols));
    for (const Row& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) Bind(st, static_cast<int>(i) + 1, row[i]);
        st.Step();
        st.Reset();
    }
}

// Columns of a table: name and declared type, in order.
using Columns = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> Names(const Columns& cols) {
    std::vector<std::string> out;
    for (const auto& c : cols) out.push_back(c.first);
    return out;
}

// Makes <dir>/<name>.adt holding the one table <name>. The file is new, so it is filled without a
// journal and then switched back to an ordinary rollback-journal database.
void WriteTable(const fs::path& dir, const std::string& name, const Columns& cols, const std::vector<std::string>& extraSql,
                const std::function<void(sqlite::Database&)>& fill, std::vector<fs::path>& made) {
    const fs::path file = dir / (name + ".adt");
    // Refuses to overwrite. Because this check throws before the path is added to made, cleanup in
    // CreateDemoData never deletes a file that was there beforehand.
    if (fs::exists(file)) throw DemoDataError("Demo data not created: " + file.string() + " already exists");
    // Recorded before the database is opened, so a failure in opening, creating or filling still
    // leaves this path, and its -journal file, for CreateDemoData to remove.
    made.push_back(file);
    sqlite::Database db(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
    // Declared types are copied verbatim after each quoted column name; for example, ApID becomes
    // <ApID> INTEGER PRIMARY KEY, which makes that column the rowid.
    std::string create = "CREATE TABLE " + sqlite::QuoteIdentifier(name) + " (";
    for (std::size_t i = 0; i < cols.size(); ++i)
        create += (i ? ", " : "") + sqlite::QuoteIdentifier(cols[i].first) + " " + cols[i].second;
    db.Exec(create + ")");
    // One transaction covers all inserts and the index statements, so the rows and indexes are
    // committed together.
    db.Exec("BEGIN");
    fill(db);
    // Indexes after the rows: building them once is much faster than keeping them up to date.
    for (const std::string& sql : extraSql) db.Exec(sql);
    db.Exec("COMMIT");
    db.Exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;");
}

// Fills the table with fixed rows. extraSql defaults to none; among the shown tables only Path
// passes an index here.
void WriteSimple(const fs::path& dir, const std::string& name, const Columns& cols, const std::vector<Row>& rows,
                 std::vector<fs::path>& made, const std::vector<std::string>& extraSql = {}) {
    WriteTable(dir, name, cols, extraSql, [&](sqlite::Database& db) { InsertRows(db, name, Names(cols), rows); }, made);
}

// ---- the tables -------------------------------------------------------------------------------

void MakeAutoPmt(const fs::path& dir, std::vector<fs::path>& made) {
    const Columns cols = {{"ApID", "INTEGER PRIMARY KEY"}, {"ApCatName", "TEXT"}, {"ApCatDesc", "TEXT"},
                          {"ApAmt", "REAL"},  {"ApHowPd", "TEXT"},   {"ApHowPdCd", "TEXT"},
                          {"ApFrequency", "TEXT"}, {"ApNextDate", "REAL"}, {"ApLastDate", "REAL"},
                          {"ApActive", "INTEGER"}, {"ApMemo", "TEXT"}};
    // Row 3 has no ApLastDate and row 2 no memo, so NULL appears in both REAL and TEXT columns.
    // Row 4 is inactive (ApActive 0), and its memo holds a byte outside ASCII.
    const std::vector<Row> rows = {
        {I(1), T("Housing"), T("Mortgage - First National"), D(1425.50), T("Debit"), T("Checking"), T("Monthly"),
         D(Day(2025, 7, 1)), D(Day(2025, 6, 1)), I(1), T("Escrow included; rate fixed until 2031.")},
        {I(2), T("Utilities"), T("City Water & Sewer"), D(64.18), T("Credit Card"), T("VISA"), T("Monthly"),
         D(Day(2025, 6, 20)), D(Day(2025, 5, 20)), I(1), N()},
        {I(3), T("Insurance"), T("Auto insurance"), D(612.00), T("Check"), T("1042"), T("Semi-annual"),
         D(Day(2025, 11, 15)), N(), I(1), T("Renewal notice arrives 30 days before.")},
        {I(4), T("Entertainment"), T("Streaming service"), D(15.99), T("Credit Card"), T("MC"), T("Monthly"),
         D(Day(2025, 6, 28)), D(Day(2025, 5, 28)), I(0), T("Cancelled \x96 keep for history.")},
    };
    WriteSimple(dir, "AutoPmt", cols, rows, made);
}

void MakeCat(const fs::path& dir, std::vector<fs::path>& made) {
    const Columns cols = {{"CatID", "INTEGER PRIMARY KEY"}, {"CatName", "TEXT"}, {"CatType", "TEXT"},
                          {"CatTaxRelated", "INTEGER"}, {"CatBudget", "REAL"}, {"CatNote", "TEXT"}};
    const std::vector<Row> rows = {
        {I(1), T("Salary"), T("I"), I(1), D(5200.00), N()},
        {I(2), T("Interest"), T("I"), I(1), N(), T("Savings and CD interest")},
        {I(3), T("Housing"), T("E"), I(1), D(1600.00), T("Mortgage interest is deductible")},
        {I(4), T("Groceries"), T("E"), I(0), D(650.00), N()},
        {I(5), T("Dining Out"), T("E"), I(0), D(150.00), T("Caf\xE9 visits count here")},
        {I(6), T("Utilities"), T("E"), I(0), D(300.00), N()},
        {I(7), T("Insurance"), T("E"), I(0), D(120.00), N()},
        {I(8), T("Travel"), T("E"), I(0), D(200.00), T("Trips abroad: amounts in \x80 converted")},
        {I(9), T("Entertainment"), T("E"), I(0), D(80.00), N()},
        {I(10), T("Medical"), T("E"), I(1), N(), T("Keep receipts for the tax year")},
        {I(11), T("Transportation"), T("E"), I(0), D(450.00), N()},
    };
    WriteSimple(dir, "Cat", cols, rows, made);
}

void MakeCatLook(const fs::path& dir, std::vector<fs::path>& made) {
    // Look-up of descriptions per category, with the website logon the host shows.
    const Columns cols = {{"ClID", "INTEGER PRIMARY KEY"}, {"ClCatName", "TEXT"}, {"ClCatDesc", "TEXT"},
                          {"ClWebsite", "TEXT"},  {"ClLogonID", "TEXT"},  {"ClPassword", "TEXT"},
                          {"ClAcctNo", "TEXT"},   {"ClPhone", "TEXT"},    {"ClNote", "TEXT"}};
    // One note far longer than the others, so a single text cell holds a few hundred characters.
    const std::string longNote =
        "Customer service is open Monday to Friday, 8 am to 6 pm. The account was moved to paperless billing in "
        "March; statements are posted on the first business day of the month. Autopay draws from checking three "
        "days before the due date. Ask for the loyalty discount at renewal.";
    // Row 5 stores an empty string in ClNote while other rows use NULL; the two must stay distinct
    // when the data is read back.
    const std::vector<Row> rows = {
        {I(1), T("Utilities"), T("City Water & Sewer"), T("https://water.example.com"), T("demo.user"),
         T("demo-only"), T("WS-00417"), T("555-0142"), T(longNote)},
        {I(2), T("Dining Out"), T("Caf\xE9 Central"), N(), N(), N(), N(), T("555-0199"), N()},
        {I(3), T("Dining Out"), T("Casa del Se\xF1or"), T("https://casa.example.com"), N(), N(), N(), N(),
         T("Lunch specials \x80 9,50 when travelling")},
        {I(4), T("Housing"), T("Mortgage - First National"), T("https://bank.example.com"), T("demo.user"),
         T("demo-only"), T("ML-778812"), T("555-0100"), N()},
        {I(5), T("Groceries"), T("Fresh Market"), N(), N(), N(), N(), N(), T("")},
        {I(6), T("Entertainment"), T("Streaming service"), T("https://stream.example.com"), T("family"), T("demo-only"),
         N(), N(), T("Plan: standard \x96 two screens")},
    };
    WriteSimple(dir, "CatLook", cols, rows, made);
}

void MakeChart(const fs::path& dir, std::vector<fs::path>& made) {
    const Columns cols = {{"ChID", "INTEGER PRIMARY KEY"}, {"ChTitle", "TEXT"}, {"ChType", "TEXT"},
                          {"ChCatName", "TEXT"},  {"ChFromDate", "REAL"}, {"ChToDate", "REAL"},
                          {"ChSettings", "BLOB"}};
    // Settings saved by the chart control: binary, with zero bytes and bytes above 127.
    const std::string settings1("\x01\x00\x02\xFF\x10\x80\x00\x7F" "bars", 12);
    // The count 12 is the full length of each settings string; without it, construction from a C
    // string would stop at the first zero byte. In settings1 the literal is split before "bars"
    // because the hex escape would otherwise take in the hex letters b and a.
    const std::string settings2("\x02\x00\x00\xC8\x01\x90" "pie3d\x00", 12);
    // Row 1 uses settings2 and row 2 uses settings1. Row 3 leaves all four optional columns NULL,
    // blob included.
    const std::vector<Row> rows = {
        {I(1), T("Spending by category"), T("Pie"), N(), D(Day(2025, 1, 1)), D(Day(2025, 12, 31)), B(settings2)},
        {I(2), T("Groceries per month"), T("Bar"), T("Groceries"), D(Day(2024, 1, 1)), D(Day(2024, 12, 31)),
         B(settings1)},
        {I(3), T("Income vs. expense"), T("Line"), N(), N(), N(), N()},
    };
    WriteSimple(dir, "Chart", cols, rows, made);
}

// One stored colour row's item part. def goes to ColorDef and color goes to Color.
struct ColorItem {
    const char* subElement;
    const char* prop;
    std::int64_t def;
    std::int64_t color;  // differs from def where the user changed it
};

// One screen element. MakeColors repeats form, main, sub, element, type, component and supp on a
// row for each of its items; supp becomes NULL when it is null.
struct ColorElement {
    const char* form;
    const char* main;
    const char* sub;
    const char* element;
    const char* type;
    const char* component;  // ColName
    const char* supp;       // ColSupp, may be null
    std::vector<ColorItem> items;
};

// All values lie in 0..0xFFFFFF, so they are stored as non-negative INTEGERs, unlike the SysColor
// values.
constexpr std::int64_t kBlack = 0x000000, kWhite = 0xFFFFFF, kNavy = 0x800000, kBlue = 0xFF0000,
                       kGreen = 0x008000, kMaroon = 0x000080, kRed = 0x0000FF, kMoneyGreen = 0xC0DCC0,
                       kCream = 0xF0FBFF, kSkyBlue = 0xF0CAA6, kMintGreen = 0x80FF80, kLightCoral = 0x8080FF,
                       kYellow = 0x00FFFF, kGoldenRod = 0x80FFFF, kTeal = 0x808000;

// Gives the five items every grid uses, in the order title, title font, cell, cell font, selected.
// Each starts with color equal to its default.
std::vector<ColorItem> GridItems(std::int64_t title, std::int64_t titleFont, std::int64_t cell, std::int64_t cellFont,
                                 std::int64_t selected) {
    return {{"Title Color", "TitleColor", title, title},
            {"Title Font", "TitleFont.Color", titleFont, titleFont},
            {"Cell Color", "Color", cell, cell},
            {"Cell Font", "Font.Color", cellFont, cellFont},
            {"Selected Color", "IndicatorIconColor", selected, selected}};
}

std::vector<ColorElement> ColorScheme() {
    // The 32-bit signed cast turns 0xFF00000F into -16777201, so these defaults are stored as
    // negative INTEGER values.
    const std::int64_t btnFace = SysColor(0xFF00000F), window = SysColor(0xFF000005);
    std::vector<ColorElement> s = {
        {"Main", "Main Book", "Records", "Income Grid", "TwwDBGrid", "DBGIncome", "Income entries",
         GridItems(kNavy, kWhite, kCream, kBlack, kYellow)},
        {"Main", "Main Book", "Records", "Expense Grid", "TwwDBGrid", "DBGExpense", "Expense entries",
         GridItems(kMaroon, kWhite, kCream, kBlack, kYellow)},
        {"Main", "Main Book", "Totals", "Totals Panel", "TPanel", "PnlTotals", nullptr,
         {{"Panel Color", "Color", btnFace, btnFace}, {"Panel Font", "Font.Color", kNavy, kNavy},
          {"Negative Font", "Font.Color", kRed, kRed}}},
        {"Main", "Main Book", "Pages", "Main Notebook", "TOvcNotebook", "NBookMain", nullptr,
         {{"Active Tab Font", "ActiveTabFont.Color", kBlue, kBlue},
          {"Tab Color", "Pages[n].TabColor", btnFace, btnFace},
          {"Tab Text", "Pages[n].TextColor", kBlack, kBlack}}},
        {"Main", "Toolbar", "Buttons", "Tool Bar", "TfcShapeBtn", "SBToolBar", "Main tool buttons",
         {{"Face Color", "FaceColor", kSkyBlue, kSkyBlue}, {"Button Font", "Font.Color", kBlack, kBlack}}},
        {"Reports", "Report List", "Selection", "Report Grid", "TwwDBGrid", "DBGReports", nullptr,
         GridItems(kGreen, kWhite, window, kBlack, kMoneyGreen)},
        {"Reports", "Report List", "Selection", "Date Range", "TOvcCalendar", "CalRange", "Report period",
         {{"Days", "Colors.Days", kBlack, kBlack}, {"Weekend", "Colors.Weekend", kRed, kRed},
          {"Active Day", "Colors.ActiveDay", kBlue, kBlue}, {"Day Names", "Colors.DayNames", kNavy, kNavy},
          {"Month And Year", "Colors.MonthAndYear", kNavy, kNavy}}},
        {"Reports", "Preview", "Page", "Preview Page", "TPanel", "PnlPreview", nullptr,
         {{"Page Color", "Color", kWhite, kWhite}, {"Page Font", "Font.Color", kBlack, kBlack}}},
        {"Budget", "Budget Book", "Categories", "Budget Grid", "TwwDBGrid", "DBGBudget", "Budget per category",
         GridItems(kTeal, kWhite, kCream, kBlack, kGoldenRod)},
        {"Budget", "Summary", "Totals", "Over Budget", "TOvcMeter", "MtrOver", nullptr,
         {{"Used Color", "UsedColor", kLightCoral, kLightCoral}, {"Unused Color", "UnusedColor", kWhite, kWhite}}},
        {"Budget", "Summary", "Totals", "Under Budget", "TOvcMeter", "MtrUnder", nullptr,
         {{"Used Color", "UsedColor", kMintGreen, kMintGreen}, {"Unused Color", "UnusedColor", kWhite, kWhite}}},
        {"Lookups", "Categories", "Look Ups", "Cat Look Grid", "TwwDBGrid", "DBGCatLook", "Category descriptions",
         GridItems(kNavy, kWhite, window, kBlack, kYellow)},
        {"Lookups", "How Paid", "Look Ups", "How Paid Grid", "TwwDBGrid", "DBGHowPd", nullptr,
         GridItems(kBlue, kWhite, window, kBlack, kYellow)},
        {"Lookups", "How Paid", "Edit", "How Paid Type", "TwwDBLookupCombo", "CBHowPdType", "Se\xF1or's pick list",
         {{"Combo Color", "Color", window, window}, {"Combo Font", "Font.Color", kBlack, kBlack}}},
    };
    // A few colours the user has changed.
    s[0].items[2].color = kMintGreen;
    // The indexes depend on the list order above. Element 0 is the income grid and its item 2 is
    // Cell Color; element 12 is the how-paid grid and its item 1 is Title Font. Reordering the
    // list changes which rows differ from their defaults.
    s[1].items[0].color = kRed;
    s[8].items[4].color = kSkyBlue;
    s[12].items[1].color = kYellow;
    return s;
}

// This table has no INTEGER PRIMARY KEY. The column order must match the positions 1..11 bound in
// FillGeneratedColors and the cell order built in MakeColors.
const Columns kColorColumns = {{"ColForm", "TEXT"},  {"ColMain", "TEXT"},       {"ColSub", "TEXT"},
                               {"ColElement", "TEXT"}, {"ColSubElement", "TEXT"}, {"Color", "INTEGER"},
                               {"ColorDef", "INTEGER"}, {"ColType", "TEXT"},      {"ColTypeProp", "TEXT"},
                               {"ColName", "TEXT"},   {"ColSupp", "TEXT"}};

// Derives the five key labels from i, so each i within a screen gets its own combination. For
// example, i = 1234 gives Screen 2 (1234/1000+1), Main 3 (12%10+1), Sub 2 (61%5+1), Element 3
// (246%4+1) and item 1234%5 = 4, Selected Color.
void FillGeneratedColors(sqlite::Database& db, std::size_t count) {
    // Screens of 1000 rows: 10 mains x 5 sub mains x 4 elements x 5 items.
    static constexpr std::array<const char*, 5> items = {"Title Color", "Title Font", "Cell Color", "Cell Font",
                                                         "Selected Color"};
    static constexpr std::array<const char*, 5> props = {"TitleColor", "TitleFont.Color", "Color", "Font.Color",
                                                         "IndicatorIconColor"};
    sqlite::Statement st(db, InsertSql("Colors", Names(kColorColumns)));
    // A fixed seed, so a given count always yields the same colours.
    std::mt19937 gen(7);
    char buf[4][32];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(buf[0], sizeof buf[0], "Screen %zu", i / 1000 + 1);
        std::snprintf(buf[1], sizeof buf[1], "Main %zu", i / 100 % 10 + 1);
        std::snprintf(buf[2], sizeof buf[2], "Sub %zu", i / 20 % 5 + 1);
        std::snprintf(buf[3], sizeof buf[3], "Element %zu", i / 5 % 4 + 1);
        // Masking to 24 bits keeps every generated colour within 0..0xFFFFFF.
        const std::int64_t def = gen() & 0xFFFFFF;
        st.BindText(1, buf[0]);
        st.BindText(2, buf[1]);
        st.BindText(3, buf[2]);
        st.BindText(4, buf[3]);
        st.BindText(5, items[i % 5]);
        // The rows i = 0, 17, 34 and so on store a Color that differs from ColorDef, since XOR
        // with 0x404040 always changes the value. Every other row has Color equal to ColorDef.
        st.BindInt(6, i % 17 == 0 ? (def ^ 0x404040) : def);
        st.BindInt(7, def);
        st.BindText(8, "TwwDBGrid");
        st.BindText(9, props[i % 5]);
        // ColName repeats the element label, and ColSupp is NULL on every generated row.
        st.BindText(10, buf[3]);
        st.BindNull(11);
        st.Step();
        st.Reset();
    }
}

void MakeColors(const fs::path& dir, std::size_t colorRows, std::vector<fs::path>& made) {
    // The index named PRIMARY is a plain, non-unique index over the five label columns. WriteTable
    // builds it only after the rows are in.
    const std::vector<std::string> index = {
        "CREATE INDEX \"PRIMARY\" ON \"Colors\" (\"ColForm\", \"ColMain\", \"ColSub\", \"ColElement\", "
        "\"ColSubElement\")"};
    WriteTable(
        dir, "Colors", kColorColumns, index,
        [&](sqlite::Database& db) {
            // A positive count switches to generated rows. Zero writes the fixed scheme, which is
            // 51 rows from 14 elements.
            if (colorRows > 0) return FillGeneratedColors(db, colorRows);
            std::vector<Row> rows;
            for (const ColorElement& e : ColorScheme())
                for (const ColorItem& it : e.items)
                    rows.push_back({T(e.form), T(e.main), T(e.sub), T(e.element), T(it.subElement), I(it.color),
                                    I(it.def), T(e.type), T(it.prop), T(e.component), e.supp ? T(e.supp) : N()});
            InsertRows(db, "Colors", Names(kColorColumns), rows);
        },
        made);
}

void MakeCompany(const fs::path& dir, std::vector<fs::path>& made) {
    const Columns cols = {{"CoID", "INTEGER PRIMARY KEY"}, {"CoName", "TEXT"}, {"CoAddress1", "TEXT"},
                          {"CoAddress2", "TEXT"}, {"CoCity", "TEXT"},   {"CoState", "TEXT"},
                          {"CoZip", "TEXT"},      {"CoCountry", "TEXT"}, {"CoPhone", "TEXT"},
                          {"CoEmail", "TEXT"},    {"CoLogo", "BLOB"},    {"CoNote", "TEXT"}};
    // The length 16 is given explicitly so the zero bytes inside the literal are kept.
    const std::string logo("\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR", 16);
    // The split after the \xE9 escape in row 1's note keeps the following e, a hex digit, from
    // joining that escape.
    const std::vector<Row> rows = {
        {I(1), T("The Miller Household"), T("42 Elm Street"), N(), T("Springfield"), T("IL"), T("62704"),
         T("USA"), T("555-0123"), T("millers@example.com"), B(logo),
         T("Household books since 2009. Tax documents are kept in the blue binder; the accountant is "
           "Mrs. Dupr\xE9" "e at 555-0188.")},
        {I(2), T("Miller Rental Property"), T("7 Rue de la Paix"), T("Apt. 3"), T("Nice"), N(), T("06000"),
         T("France"), N(), N(), N(), T("Rent collected in \x80; see Travel category.")},
    };
    WriteSimple(dir, "Company", cols, rows, made);
}

void MakeCustom(const fs::path& dir, std::vector<fs::path>& made) {
    const Columns cols = {{"CuID", "INTEGER PRIMARY KEY"}, {"CuFieldName", "TEXT"}, {"CuFieldLabel", "TEXT"},
                          {"CuFieldType", "TEXT"}, {"CuValue", "TEXT"}, {"CuSeq", "INTEGER"}};
    // The split after \xE9 in row 4 keeps the following e out of the escape. Row 2 has a NULL
    // value, and row 3 holds the text 0 in a field typed Number.
    const std::vector<Row> rows = {
        {I(1), T("CUST1"), T("Project"), T("Text"), T("Kitchen remodel"), I(1)},
        {I(2), T("CUST2"), T("Receipt No."), T("Text"), N(), I(2)},
        {I(3), T("CUST3"), T("Mileage"), T("Number"), T("0"), I(3)},
        {I(4), T("CUST4"), T("Pay\xE9" "e"), T("Text"), T("Se\xF1or G\xF3mez"), I(4)},
    };
    WriteSimple(dir, "Custom", cols, rows, made);
}

void MakeDebtSvc(const fs::path& dir, std::vector<fs::path>& made) {
    const Columns cols = {{"DsID", "INTEGER PRIMARY KEY"}, {"DsCreditor", "TEXT"}, {"DsCatName", "TEXT"},
                          {"DsBalance", "REAL"}, {"DsRate", "REAL"}, {"DsPayment", "REAL"},
                          {"DsDueDay", "INTEGER"}, {"DsPayoffDate", "REAL"}, {"DsNote", "TEXT"}};
    // Row 3 has a zero balance and NULL payment, due day and payoff date. The other payoff dates
    // lie years ahead.
    const std::vector<Row> rows = {
        {I(1), T("First National Mortgage"), T("Housing"), D(182340.77), D(3.875), D(1425.50), I(1),
         D(Day(2049, 3, 1)), N()},
        {I(2), T("Auto Loan - Credit Union"), T("Transportation"), D(8420.10), D(5.25), D(389.00), I(15),
         D(Day(2027, 8, 15)), T("Pay extra \x80 100 when possible")},
        {I(3), T("Store card"), T("Groceries"), D(0.0), D(24.99), N(), N(), N(), T("Paid off; keep open")},
    };
    WriteSimple(dir, "DebtSvc", cols, rows, made);
}

// The column order must match the positions 1..10 bound in FillGeneratedDetail and the cell order
// of MakeDetail's fixed rows.
const Columns kDetailColumns = {{"DtID", "INTEGER PRIMARY KEY"}, {"DtDay", "REAL"}, {"DtCatName", "TEXT"},
                                {"DtCatDesc", "TEXT"}, {"DtAmt", "REAL"}, {"DtHowPd", "TEXT"},
                                {"DtHowPdCd", "TEXT"}, {"DtMemo", "TEXT"}, {"DtTaxYear", "INTEGER"},
                                {"DtCleared", "INTEGER"}};

// descs gives three descriptions to choose from, and lo and hi bound the generated amount.
struct CatSample {
    const char* name;
    std::array<const char*, 3> descs;
    double lo, hi;
};

// Each of the eight category names also appears among the Cat table's fixed rows.
constexpr std::array<CatSample, 8> kSamples = {{
    {"Salary", {"Acme Corp payroll", "Bonus", "Acme Corp payroll"}, 2400, 2700},
    {"Groceries", {"Fresh Market", "Corner Store", "Farmers market"}, 12, 180},
    {"Dining Out", {"Caf\xE9 Central", "Casa del Se\xF1or", "Pizza Palace"}, 8, 95},
    {"Utilities", {"City Water & Sewer", "Electric Co.", "Gas Co."}, 30, 240},
    {"Housing", {"Mortgage - First National", "Home repairs", "HOA dues"}, 150, 1500},
    {"Travel", {"Train tickets", "Hotel \x80 billed", "Airline"}, 40, 900},
    {"Medical", {"Pharmacy", "Dr. Patel", "Dentist"}, 10, 400},
    {"Entertainment", {"Streaming service", "Cinema", "Concert tickets"}, 10, 120},
}};

struct HowPaid {
    const char* type;
    const char* code;
};
// A null code makes FillGeneratedDetail write a check number, while the empty code for Cash is
// bound as empty text, not NULL. All six type and code pairs also appear in the LookHowPd rows.
constexpr std::array<HowPaid, 6> kHowPaid = {
    {{"Check", nullptr}, {"Credit Card", "VISA"}, {"Credit Card", "MC"}, {"Cash", ""}, {"Debit", "Checking"},
     {"Transfer", "Savings"}}};

void FillGeneratedDetail(sqlite::Database& db, std::size_t count) {
    sqlite::Statement st(db, InsertSql("Detail", Names(kDetailColumns)));
    std::mt19937 gen(42);  // fixed, so every run makes the same data
    // Span counts the days from the first day to the last day, both included, so gen() % span
    // picks whole days across that range with no time fraction.
    const double first = Day(2015, 1, 1);
    const double span = Day(2025, 12, 31) - first + 1;
    char code[16];
    char memo[320];
    for (std::size_t i = 0; i < count; ++i) {
        // Each row draws from gen() in a fixed order: category, how paid, day, amount, then
        // description. Changing that order or the number of draws changes every later row.
        const CatSample& c = kSamples[gen() % kSamples.size()];
        const HowPaid& hp = kHowPaid[gen() % kHowPaid.size()];
        const double day = first + static_cast<double>(gen() % static_cast<unsigned>(span));
        // Scales a draw of 0..9999 between lo and hi and rounds to cents; for example, Groceries
        // with a draw of 5000 gives 12 + 168 × 0.5 = 96.00.
        const double amt = std::round((c.lo + (c.hi - c.lo) * (gen() % 10000) / 10000.0) * 100.0) / 100.0;
        // An approximate year from the day offset, kept to 2015..2025 by the clamp below.
        const int year = 2015 + static_cast<int>((day - first) / 365.2425);
        st.BindInt(1, static_cast<std::int64_t>(i) + 1);
        st.BindDouble(2, day);
        st.BindText(3, c.name);
        st.BindText(4, c.descs[gen() % 3]);
        st.BindDouble(5, amt);
        st.BindText(6, hp.type);
        if (hp.code) {
            st.BindText(7, hp.code);
        } else {
            // Check rows get numbers 1001 to 9999, repeating every 8999 rows.
            std::snprintf(code, sizeof code, "%u", 1001 + static_cast<unsigned>(i % 8999));
            st.BindText(7, code);
        }
        // One row in ten (i % 10 == 0) gets a long memo naming its entry number and category,
        // three in ten get NULL, and the rest get a short fixed text.
        switch (i % 10) {
            case 0:
                std::snprintf(memo, sizeof memo,
                              "Entry %zu: split between two cards; the receipt is filed under %s. Reconciled with "
                              "the statement at month end; the difference of a few cents came from rounding.",
                              i + 1, c.name);
                st.BindText(8, memo);
                break;
            case 1: case 4: case 7: st.BindNull(8); break;
            default: st.BindText(8, "see receipt");
        }
        st.BindInt(9, std::clamp(year, 2015, 2025));
        // Rows 0, 3, 6 and so on are uncleared, so two of every three rows are marked cleared.
        st.BindInt(10, i % 3 != 0 ? 1 : 0);
        st.Step();
        st.Reset();
    }
}

void MakeDetail(const fs::path& dir, std::size_t detailRows, std::vector<fs::path>& made) {
    const std::vector<std::string> index = {
        "CREATE INDEX \"DtDayIdx\" ON \"Detail\" (\"DtDay\")",
        "CREATE INDEX \"DtCatIdx\" ON \"Detail\" (\"DtCatName\", \"DtCatDesc\")"};
    WriteTable(
        dir, "Detail", kDetailColumns, index,
        [&](sqlite::Database& db) {
            // A positive count replaces the fixed rows with generated ones. IDs then run from 1 to
            // the count.
            if (detailRows > 0) return FillGeneratedDetail(db, detailRows);
            // Rows 8 and 9 fall in December 2024 with tax year 2024. Row 10 has NULL day,
            // description, payment fields and tax year, with an amount of zero.
            const std::vector<Row> rows = {
                {I(1), D(Day(2025, 1, 3)), T("Salary"), T("Acme Corp payroll"), D(2612.40), T("Transfer"),
                 T("Savings"), N(), I(2025), I(1)},
                {I(2), D(Day(2025, 1, 4)), T("Groceries"), T("Fresh Market"), D(84.17), T("Debit"), T("Checking"),
                 T("Weekly shopping"), I(2025), I(1)},
                {I(3), D(Day(2025, 1, 6)), T("Dining Out"), T("Caf\xE9 Central"), D(18.50), T("Cash"), T(""),
                 T("Breakfast with Se\xF1or Ruiz"), I(2025), I(1)},
                {I(4), D(Day(2025, 1, 10)), T("Utilities"), T("City Water & Sewer"), D(64.18), T("Credit Card"),
                 T("VISA"), N(), I(2025), I(0)},
                {I(5), D(Day(2025, 1, 15)), T("Housing"), T("Mortgage - First National"), D(1425.50), T("Debit"),
                 T("Checking"),
                 T("Automatic payment. The January statement shows the new escrow amount after the county's "
                   "reassessment; the monthly payment rose by 31.20. Keep the letter with the tax papers."),
                 I(2025), I(1)},
                {I(6), D(Day(2025, 2, 2)), T("Travel"), T("Hotel \x80 billed"), D(312.75), T("Credit Card"), T("MC"),
                 T("\x80 289,00 at the hotel in Nice"), I(2025), I(0)},
                {I(7), D(Day(2025, 2, 9)), T("Medical"), T("Pharmacy"), D(22.40), T("Check"), T("1043"), N(),
                 I(2025), I(1)},
                {I(8), D(Day(2024, 12, 28)), T("Entertainment"), T("Concert tickets"), D(96.00), T("Credit Card"),
                 T("VISA"), T("Caf\xE9 concert, two seats"), I(2024), I(1)},
                {I(9), D(Day(2024, 12, 31)), T("Interest"), T("Savings interest"), D(12.03), T("Transfer"),
                 T("Savings"), N(), I(2024), I(1)},
                {I(10), N(), T("Groceries"), N(), D(0.0), N(), N(), T("Incomplete entry"), N(), I(0)},
            };
            InsertRows(db, "Detail", Names(kDetailColumns), rows);
        },
        made);
}

void MakeLookHowPd(const fs::path& dir, std::vector<fs::path>& made) {
    const Columns cols = {{"HpID", "INTEGER PRIMARY KEY"}, {"HpType", "TEXT"}, {"HpCode", "TEXT"},
                          {"HpDesc", "TEXT"}, {"HpActive", "INTEGER"}};
    // Row 7 is inactive (HpActive 0); the other six rows repeat the pairs used in kHowPaid.
    const std::vector<Row> rows = {
        {I(1), T("Check"), N(), T("Checks from the household account"), I(1)},
        {I(2), T("Credit Card"), T("VISA"), T("Visa ending 4417"), I(1)},
        {I(3), T("Credit Card"), T("MC"), T("Mastercard ending 0932"), I(1)},
        {I(4), T("Cash"), T(""), T("Cash and pocket money"), I(1)},
        {I(5), T("Debit"), T("Checking"), T("Debit card on checking"), I(1)},
        {I(6), T("Transfer"), T("Savings"), T("Transfers to/from savings"), I(1)},
        {I(7), T("Credit Card"), T("AMEX"), T("Closed in 2022 \x96 history only"), I(0)},
    };
    WriteSimple(dir, "LookHowPd", cols, rows, made);
}

void MakePath(const fs::path& dir, std::vector<fs::path>& made) {
    // The library's own "$SYS" rows are made by the library on first use.
    const Columns cols = {{"Path_UserID", "TEXT"},   {"Path_ReportLink", "TEXT"}, {"Path_Path", "TEXT"},
                          {"Path_FileName", "TEXT"}, {"Path_RunDate", "REAL"},    {"Path_Seq", "INTEGER"},
                          {"Path_Note", "TEXT"}};
    // Rows pair a user with a report link. Run dates carry a time of day, and the final row stores
    // empty strings, not NULL, for path and file name.
    const std::vector<Row> rows = {
        {T("JOHN"), T("RPT_MONTHLY"), T("C:\\Users\\John\\Documents\\Qwyn Reports"), T("Monthly.pdf"),
         D(Day(2025, 5, 31, 18.5)), I(1), T("Month-end summary")},
        {T("JOHN"), T("RPT_TAX"), T("C:\\Users\\John\\Documents\\Taxes"), T("Tax2024.pdf"),
         D(Day(2025, 3, 14, 9.25)), I(2), N()},
        {T("JOHN"), T("EXPORT_CSV"), T("D:"), T("entries.csv"), N(), I(3), N()},
        {T("MARY"), T("RPT_BUDGET"), T("C:\\Users\\Mary\\Documents"), T("Budget \x80.pdf"), D(Day(2025, 6, 1, 7.0)),
         I(1), T("Se\xF1ora's budget view")},
        {T("MARY"), T("LAST_IMPORT"), T(""), T(""), N(), I(2), N()},
    };
    // The only table here built with an index through WriteSimple, over user and report link.
    WriteSimple(dir, "Path", cols, rows, made,
                {"CREATE INDEX \"PathUserLink\" ON \"Path\" (\"Path_UserID\", \"Path_ReportLink\")"});
}

void MakeReport(const fs::path& dir, std::vector<fs::path>& made) {
    const Columns cols = {{"RptID", "INTEGER PRIMARY KEY"}, {"RptName", "TEXT"}, {"RptTitle", "TEXT"},
                          {"RptSortField", "TEXT"}, {"RptFromDate", "REAL"}, {"RptToDate", "REAL"},
                          {"RptCatFilter", "TEXT"}, {"RptLayout", "BLOB"}, {"RptNote", "TEXT"}};
    // The count 17 keeps the zero byte inside the layout.
    const std::string layout("RPL1\x00\x01\xFE\xFF" "landscape", 17);
    // The RptName values are among the Path_ReportLink values used in the Path rows.
    const std::vector<Row> rows = {
        {I(1), T("RPT_MONTHLY"), T("Monthly income & expense"), T("DtDay"), N(), N(), N(), B(layout),
         T("Shows each day's entries with running totals; subtotals per category at the end.")},
        {I(2), T("RPT_TAX"), T("Tax-related entries"), T("DtCatName"), D(Day(2024, 1, 1)), D(Day(2024, 12, 31)),
         T("Salary;Interest;Housing;Medical"), N(), N()},
        {I(3), T("RPT_BUDGET"), T("Budget vs. actual"), T("DtAmt"), D(Day(2025, 1, 1)), N(), N(), N(),
         T("Amounts in \x80 are converted at entry time.")},
    };
    WriteSimple(dir, "Report", cols, rows, made);
}

using ascii::Lower;

// Only the folder's top level is listed, and any name ending in .adt in any letter case, such as
// Old.ADT, stops the whole run. A folder that does not exist yet passes, since CreateDemoData
// creates it next.
void RefuseTableFiles(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return;
    if (!fs::is_directory(dir, ec))
        throw DemoDataError("Demo data not created: " + dir.string() + " is not a directory");
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() >= 4 && Lower(name.substr(name.size() - 4)) == ".adt")
            throw DemoDataError("Demo data not created: " + dir.string() + " already holds table files (" + name +
                                ")");
    }
}

}  // namespace

void CreateDemoData(const fs::path& dir, const DemoOptions& opt) {
    // The check runs before anything is created, so a refusal leaves the folder exactly as it was.
    RefuseTableFiles(dir);
    fs::create_directories(dir);
    std::vector<fs::path> made;
    try {
        // Tables are made in BackupTables order. A name with no maker here throws, and the cleanup
        // below then removes the tables already made.
        for (const char* name : BackupTables) {
            const std::string n = name;
            if (n == "AutoPmt") MakeAutoPmt(dir, made);
            else if (n == "Cat") MakeCat(dir, made);
            else if (n == "CatLook") MakeCatLook(dir, made);
            else if (n == "Chart") MakeChart(dir, made);
            else if (n == "Colors") MakeColors(dir, opt.colorRows, made);
            else if (n == "Company") MakeCompany(dir, made);
            else if (n == "Custom") MakeCustom(dir, made);
            else if (n == "DebtSvc") MakeDebtSvc(dir, made);
            else if (n == "Detail") MakeDetail(dir, opt.detailRows, made);
            else if (n == "LookHowPd") MakeLookHowPd(dir, made);
            else if (n == "Path") MakePath(dir, made);
            else if (n == "Report") MakeReport(dir, made);
            else throw DemoDataError("Demo data has no content for table " + n);
        }
    } catch (...) {
        // Leave no half-made data directory behind.
        std::error_code ec;
        // Removes each recorded file and its -journal file, ignoring removal errors through ec, so
        // that the exception rethrown is the one that stopped the run.
        for (const fs::path& f : made) {
            fs::remove(f, ec);
            fs::remove(fs::path(f.string() + "-journal"), ec);
        }
        throw;
    }
}

}  // namespace qwyn::demo
