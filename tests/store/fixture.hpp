// Test helpers for the store suites: a private temporary folder and a plain SQLite connection
// that inspects or prepares database files independently of Store.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "store/store.hpp"

namespace korvane::testing {

// The store's raw connection, for tests that check the sql:: wrappers and the schema's own rules.
struct StoreAccess {
    static sqlite3* handle(const Store& store) { return store.db_; }
};

// A fresh folder under the system temporary directory, removed with the fixture.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("korvane-store-" + *new_uuid());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::filesystem::path file(const std::string& name = "protection.db") const { return dir_ / name; }

    std::filesystem::path dir_;
};

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A plain connection with SQLite's defaults (no foreign keys, no pragmas of ours).
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        if (sqlite3_open(path.string().c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
    ~RawDb() { sqlite3_close(db_); }

    // Runs a script; returns SQLite's message on failure.
    std::optional<std::string> exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
        std::string why = message ? message : "error";
        sqlite3_free(message);
        return why;
    }
    void must(const std::string& sql) {
        auto failed = exec(sql);
        ASSERT_FALSE(failed) << sql << ": " << *failed;
    }

    // Column 0 of every row, as text (NULL as "NULL").
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return out;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            out.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        sqlite3_finalize(stmt);
        return out;
    }
    std::string one(const std::string& sql) {
        auto rows = column(sql);
        if (rows.size() != 1) {
            ADD_FAILURE() << sql << " gave " << rows.size() << " rows";
            return {};
        }
        return rows[0];
    }
    std::int64_t count(const std::string& table) { return std::stoll(one("SELECT COUNT(*) FROM " + table)); }
    int version() { return std::stoi(one("PRAGMA user_version")); }
    std::vector<std::string> tables() {
        return column("SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name");
    }

    sqlite3* handle() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace korvane::testing
