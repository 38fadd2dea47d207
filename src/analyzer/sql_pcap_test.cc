// The vantorel.postgresql and vantorel.mysql packages over real captures
// (PostgreSQL 15 with psql, psycopg2 and psycopg 3; MariaDB 10.11 with the
// mariadb client, PyMySQL and DBD::MariaDB), replayed through the network
// input and the engine as `analyze --pcap` does. Every exchange of a
// capture is checked, in order, against its db.transaction record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "analyzer/pcap_test_util.h"

namespace vtl::analyzer {
namespace {

using pcap_test::Str;

std::vector<model::Record> Replay(const std::string& package, const std::string& file) {
  return pcap_test::Replay({package}, "pcaps/" + package + "/" + file);
}

// One expected db.transaction: the fields checked on every record, and
// the statement's start ("" for none, "*" for any).
struct Want {
  const char* operation;
  const char* statement_prefix;
  const char* response;
  const char* error_code = "";  // "" for a successful exchange
  const char* parameters = nullptr;
  bool shares_request = false;  // a later statement of the same query message
};

// Checks the capture's records: exactly the wanted transactions in order,
// plus the wanted db.message records and nothing else but connections.
void Check(const std::string& package, const std::string& file, const std::vector<Want>& want,
           const std::vector<std::string>& messages = {}, const char* database = "shop") {
  SCOPED_TRACE(file);
  auto records = Replay(package, file);
  std::vector<const model::Record*> txns;
  std::vector<std::string> got_messages;
  for (const auto& r : records) {
    if (r.type == "db.transaction") {
      txns.push_back(&r);
    } else if (r.type == "db.message") {
      got_messages.push_back(Str(r, "db.operation") + ": " + Str(r, "db.response"));
    } else if (r.type != "connection") {
      ADD_FAILURE() << "unexpected " << model::EncodeRecord(r);
    }
  }
  EXPECT_EQ(got_messages, messages);
  ASSERT_EQ(txns.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const model::Record& t = *txns[i];
    const Want& w = want[i];
    SCOPED_TRACE("transaction " + std::to_string(i) + ": " + model::EncodeRecord(t));
    EXPECT_EQ(t.protocol, package);
    EXPECT_FALSE(t.incomplete);
    EXPECT_FALSE(t.truncated);
    EXPECT_EQ(Str(t, "db.system"), package);
    EXPECT_EQ(Str(t, "db.operation"), w.operation);
    std::string statement = Str(t, "db.statement");
    if (std::string(w.statement_prefix).empty()) {
      EXPECT_EQ(statement, "<none>");
    } else if (std::string(w.statement_prefix) != "*") {
      EXPECT_EQ(statement.rfind(w.statement_prefix, 0), 0u) << statement;
    }
    EXPECT_EQ(Str(t, "db.response"), w.response);
    EXPECT_EQ(Str(t, "db.name"), database);
    bool error = *w.error_code != 0;
    EXPECT_EQ(t.fields.at("error").as_bool(), error);
    EXPECT_EQ(Str(t, "db.error_code"), error ? w.error_code : "<none>");
    EXPECT_EQ(Str(t, "db.parameters"), w.parameters ? w.parameters : "<none>");
    // The second statement of one Query message has no request bytes of its own.
    EXPECT_GE(t.fields.at("bytes_sent").as_number(), w.shares_request ? 0 : 1);
    EXPECT_GT(t.fields.at("bytes_received").as_number(), 0);
    EXPECT_GE(t.fields.at("duration_ms").as_number(), 0);
  }
  // No password or authentication response ever reaches a record.
  for (const auto& r : records) {
    std::string text = model::EncodeRecord(r);
    for (const char* secret : {"app-secret", "legacy-pw", "md5", "SCRAM", "n,,n="}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

constexpr const char* kDup = "duplicate key value violates unique constraint \"products_name_key\"";

// psql over SCRAM-SHA-256 after a refused SSLRequest: seven statements in
// seven Query messages, then a second connection with one Query message
// holding two statements, answered statement by statement.
TEST(PostgreSQLPcap, SimpleQueries) {
  Check("postgresql", "psql_simple_query.pcap",
        {{"CONNECT", "", "OK"},
         {"CREATE", "CREATE TABLE orders (", "CREATE TABLE"},
         {"INSERT", "INSERT INTO orders (product, qty) VALUES ('apple', 3)", "INSERT 0 3"},
         {"SELECT", "SELECT id, product, qty, placed FROM orders", "3 rows"},
         {"UPDATE", "UPDATE orders SET qty = qty + 1", "UPDATE 1"},
         {"SELECT", "SELECT p.name, p.price, o.qty", "3 rows"},
         {"DELETE", "DELETE FROM orders WHERE product = 'apple'", "DELETE 1"},
         {"DROP", "DROP TABLE orders", "DROP TABLE"},
         {"CONNECT", "", "OK"},
         {"SELECT", "SELECT 1 AS one, 'two'::text AS two", "1 row"},
         {"SELECT", "SELECT name FROM products WHERE tags IS NULL", "1 row", "", nullptr, true}});
}

// psycopg 3: every statement as Parse/Bind/Describe/Execute/Sync with its
// parameters (binary int2, text numeric and array), a named statement
// prepared once and executed three times, an error stopping its batch.
TEST(PostgreSQLPcap, ExtendedProtocol) {
  const char* by_id = "SELECT name, price FROM products WHERE id = $1";
  Check("postgresql", "extended_psycopg3.pcap",
        {{"CONNECT", "", "OK"},
         {"BEGIN", "BEGIN", "BEGIN"},
         {"SELECT", "SELECT id, name, price FROM products WHERE price > $1 ORDER BY id", "2 rows",
          "", "[1]"},
         {"INSERT", "INSERT INTO products (name, price, tags) VALUES ($1, $2, $3) RETURNING id",
          "1 row", "", R"(["milk","1.19","{dairy,cold}"])"},
         {"PREPARE", by_id, "OK"},
         {"SELECT", by_id, "1 row", "", "[1]"},
         {"SELECT", by_id, "1 row", "", "[2]"},
         {"SELECT", by_id, "1 row", "", "[4]"},
         {"COMMIT", "COMMIT", "COMMIT"},
         {"BEGIN", "BEGIN", "BEGIN"},
         {"INSERT", "INSERT INTO products (name, price) VALUES ($1, $2)", kDup, "23505",
          R"(["apple","0.99"])"},
         {"ROLLBACK", "ROLLBACK", "ROLLBACK"},
         {"DEALLOCATE", "DEALLOCATE ALL", "DEALLOCATE ALL"},
         {"BEGIN", "BEGIN", "BEGIN"},
         {"SELECT", "SELECT count(*) FROM products WHERE name LIKE $1", "1 row", "", R"(["%e%"])"},
         {"COMMIT", "COMMIT", "COMMIT"}});
}

// psql \copy: COPY FROM STDIN with 41 CSV lines sent as CopyData, COPY TO
// STDOUT with 7 CopyData back.
TEST(PostgreSQLPcap, CopyBothWays) {
  auto records = Replay("postgresql", "copy_psql.pcap");
  Check("postgresql", "copy_psql.pcap",
        {{"CONNECT", "", "OK"},
         {"COPY", "COPY  products ( name, price, tags ) FROM STDIN", "COPY 40"},
         {"COPY", "COPY  ( SELECT id, name, price, tags FROM products WHERE price < 5", "COPY 6"},
         {"SELECT", "SELECT count(*) AS total_rows FROM products", "1 row"}});
  // The CSV lines count as the COPY's request bytes, the rows as its reply.
  std::vector<const model::Record*> copies;
  for (const auto& r : records) {
    if (r.type == "db.transaction" && Str(r, "db.operation") == "COPY") copies.push_back(&r);
  }
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_GT(copies[0]->fields.at("bytes_sent").as_number(), 1000);
  EXPECT_GT(copies[1]->fields.at("bytes_received").as_number(), 200);
}

// psql with MD5 authentication: errors with their SQLSTATE, a notice, and
// the failed transaction block.
TEST(PostgreSQLPcap, ErrorsAndNotices) {
  Check(
      "postgresql", "psql_errors.pcap",
      {{"CONNECT", "", "OK"},
       {"SELECT", "SELECT * FROM no_such_table", "relation \"no_such_table\" does not exist",
        "42P01"},
       {"SELECT", "SELECT 1/0", "division by zero", "22012"},
       {"SELEC", "SELEC 1", "syntax error at or near \"SELEC\"", "42601"},
       {"DROP", "DROP TABLE IF EXISTS ghost_table", "DROP TABLE"},
       {"INSERT", "INSERT INTO products (name, price) VALUES ('apple', 9.99)", kDup, "23505"},
       {"BEGIN", "BEGIN", "BEGIN"},
       {"INSERT", "INSERT INTO products (name, price) VALUES ('grape', 3.10)", "INSERT 0 1"},
       {"SELECT", "SELECT no_such_column FROM products", "column \"no_such_column\" does not exist",
        "42703"},
       {"SELECT", "SELECT 1",
        "current transaction is aborted, commands ignored until end of transaction block", "25P02"},
       {"ROLLBACK", "ROLLBACK", "ROLLBACK"},
       {"SELECT", "SELECT 'still alive' AS status, count(*) AS n FROM products", "1 row"}},
      {"NOTICE: table \"ghost_table\" does not exist, skipping"});
}

// psycopg2 interpolates parameters itself: 18 simple Query messages,
// among them a server-side cursor fetched until it is empty.
TEST(PostgreSQLPcap, ClientSideParameters) {
  std::vector<Want> want = {
      {"CONNECT", "", "OK"},
      {"BEGIN", "BEGIN", "BEGIN"},
      {"SELECT", "SELECT name, price FROM products WHERE price BETWEEN 0.1 AND 5", "2 rows"}};
  for (int i = 0; i < 5; ++i)
    want.push_back({"INSERT", "INSERT INTO items (sku, label, qty) VALUES (10", "INSERT 0 1"});
  want.push_back({"COMMIT", "COMMIT", "COMMIT"});
  want.push_back({"BEGIN", "BEGIN", "BEGIN"});
  want.push_back(
      {"DECLARE", "DECLARE \"item_scan\" CURSOR WITHOUT HOLD FOR SELECT", "DECLARE CURSOR"});
  for (const char* rows : {"2 rows", "2 rows", "1 row", "0 rows"}) {
    want.push_back({"FETCH", "FETCH FORWARD 2 FROM \"item_scan\"", rows});
  }
  want.push_back({"CLOSE", "CLOSE \"item_scan\"", "CLOSE CURSOR"});
  want.push_back({"COMMIT", "COMMIT", "COMMIT"});
  want.push_back({"BEGIN", "BEGIN", "BEGIN"});
  want.push_back({"SELECT", "SELECT 'O''Reilly \"quotes\"'::text", "1 row"});
  Check("postgresql", "psycopg2_params.pcap", want);
}

// The mariadb client's text protocol: OK packets with affected rows and
// result sets with their row counts (one value NULL, one UTF-8).
TEST(MySQLPcap, TextQueries) {
  Check(
      "mysql", "cli_basic.pcap",
      {{"CONNECT", "", "OK"},
       {"CREATE", "CREATE TABLE orders (", "OK"},
       {"INSERT", "INSERT INTO orders (product, qty, note) VALUES ('apple', 3, 'first')",
        "OK, 3 rows affected"},
       {"SELECT", "SELECT id, product, qty, note FROM orders ORDER BY id", "3 rows"},
       {"UPDATE", "UPDATE orders SET qty = qty + 1 WHERE product = 'bread'", "OK, 1 row affected"},
       {"SELECT", "SELECT p.name, p.price, o.qty", "3 rows"},
       {"DELETE", "DELETE FROM orders WHERE product = 'apple'", "OK, 1 row affected"},
       {"DROP", "DROP TABLE orders", "OK"}});
}

// ERR packets: the error number in db.error_code, the SQLSTATE with the
// message; a warning is not an error.
TEST(MySQLPcap, Errors) {
  Check("mysql", "cli_errors.pcap",
        {{"CONNECT", "", "OK"},
         {"SELECT", "SELECT * FROM no_such_table",
          "Table 'shop.no_such_table' doesn't exist (SQLSTATE 42S02)", "1146"},
         {"SELEC", "SELEC 1",
          "You have an error in your SQL syntax; check the manual that corresponds to your "
          "MariaDB server version for the right syntax to use near 'SELEC 1' at line 1 "
          "(SQLSTATE 42000)",
          "1064"},
         {"INSERT", "INSERT INTO products (name, price) VALUES ('apple', 9.99)",
          "Duplicate entry 'apple' for key 'name' (SQLSTATE 23000)", "1062"},
         {"SELECT", "SELECT no_such_column FROM products",
          "Unknown column 'no_such_column' in 'SELECT' (SQLSTATE 42S22)", "1054"},
         {"SELECT", "SELECT 1/0", "1 row"},
         {"SHOW", "SHOW WARNINGS", "1 row"},
         {"INSERT", "INSERT INTO products (name, price, stock) VALUES ('toolongname",
          "Data too long for column 'name' at row 1 (SQLSTATE 22001)", "1406"},
         {"SELECT", "SELECT 'still alive' AS status, COUNT(*) AS n FROM products", "1 row"}});
}

// DBD::MariaDB's binary protocol: each execution reports its prepared
// statement's operation and text with the bound values (NULL from the
// null bitmap); MariaDB's metadata cache leaves out column definitions.
TEST(MySQLPcap, PreparedStatements) {
  const char* select =
      "SELECT id, name, price, stock, added FROM products WHERE price < ? AND stock >= ? ORDER BY "
      "id";
  const char* insert = "INSERT INTO events (kind, payload, score, at) VALUES (?, ?, ?, ?)";
  const char* count = "SELECT COUNT(*), MAX(score) FROM events WHERE kind LIKE ?";
  Check("mysql", "perl_prepared.pcap",
        {{"CONNECT", "", "OK"},
         {"SET", "SET NAMES 'utf8mb4'", "OK"},
         {"SET", "SET character_set_server = 'utf8mb4'", "OK"},
         {"SET", "SET collation_connection = 'utf8mb4_unicode_ci'", "OK"},
         {"SET", "SET collation_server = 'utf8mb4_unicode_ci'", "OK"},
         {"PREPARE", select, "OK"},
         {"SELECT", select, "2 rows", "", R"(["3","10"])"},
         {"SELECT", select, "3 rows", "", R"(["10","0"])"},
         {"PREPARE", insert, "OK"},
         {"INSERT", insert, "OK, 1 row affected", "",
          R"(["login","user=7","3.5","2024-05-01 09:15:00"])"},
         {"INSERT", insert, "OK, 1 row affected", "", R"(["logout",null,"-1.25",null])"},
         {"PREPARE", count, "OK"},
         {"SELECT", count, "1 row", "", R"(["log%"])"}});
}

// PyMySQL: COM_PING and COM_INIT_DB between queries; db.name follows the
// current database.
TEST(MySQLPcap, SessionCommands) {
  auto records = Replay("mysql", "pymysql_session.pcap");
  std::vector<std::string> got;
  for (const auto& r : records) {
    if (r.type != "db.transaction") continue;
    EXPECT_FALSE(r.incomplete);
    got.push_back(Str(r, "db.operation") + "|" + Str(r, "db.name") + "|" + Str(r, "db.response") +
                  "|" + Str(r, "db.error_code"));
  }
  std::vector<std::string> want = {
      "CONNECT|shop|OK|<none>",
      "SET|shop|OK|<none>",
      "SELECT|shop|2 rows|<none>",
      "INSERT|shop|OK, 3 rows affected|<none>",
      "COMMIT|shop|OK|<none>",
      "UPDATE|shop|OK, 1 row affected|<none>",
      "ROLLBACK|shop|OK|<none>",
      "PING|shop|OK|<none>",
      "INIT_DB|information_schema|OK|<none>",
      "SELECT|information_schema|1 row|<none>",
      "INIT_DB|shop|OK|<none>",
      "INSERT|shop|Duplicate entry 'bread' for key 'name' (SQLSTATE 23000)|1062",
  };
  EXPECT_EQ(got, want);
  // The executemany is one multi-row INSERT with an escaped binary literal.
  for (const auto& r : records) {
    if (Str(r, "db.response") == "OK, 3 rows affected") {
      EXPECT_EQ(
          Str(r, "db.statement")
              .rfind("INSERT INTO events (kind, payload, score, at) VALUES ('click', '\\0", 0),
          0u);
    }
  }
}

// SQL-level PREPARE / EXECUTE / DEALLOCATE are plain COM_QUERY statements.
TEST(MySQLPcap, SQLPrepare) {
  Check("mysql", "sql_prepare.pcap",
        {{"CONNECT", "", "OK"},
         {"PREPARE", "PREPARE find_cheap FROM 'SELECT id, name, price FROM products WHERE p", "OK"},
         {"SET", "SET @limit = 3.00", "OK"},
         {"EXECUTE", "EXECUTE find_cheap USING @limit", "2 rows"},
         {"SET", "SET @limit = 10", "OK"},
         {"EXECUTE", "EXECUTE find_cheap USING @limit", "3 rows"},
         {"PREPARE", "PREPARE ins FROM 'INSERT INTO products (name, price, stock) VALUES (?", "OK"},
         {"EXECUTE", "EXECUTE ins USING 'milk', 1.19, 30", "OK, 1 row affected"},
         {"EXECUTE", "EXECUTE ins USING 'milk', 1.29, 31",
          "Duplicate entry 'milk' for key 'name' (SQLSTATE 23000)", "1062"},
         {"DEALLOCATE", "DEALLOCATE PREPARE ins", "OK"},
         {"DEALLOCATE", "DEALLOCATE PREPARE find_cheap", "OK"},
         {"EXECUTE", "EXECUTE find_cheap USING @limit",
          "Unknown prepared statement handler (find_cheap) given to EXECUTE (SQLSTATE HY000)",
          "1243"}});
}

}  // namespace
}  // namespace vtl::analyzer
