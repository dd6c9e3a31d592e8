// The key that lets the daily send count pass over the runs that cannot count today: an index
// of scheduled_task_runs on (task_id, this key), and the count selects the rows whose key is at
// least the day's start in Unix seconds. The key is
// - the smallest integer when the output's delivery status is of no counted kind (or absent);
// - the Unix second of the receipt's "sentAt" for a sent delivery with a usable receipt: such
//   a run counts only up to the end of that instant's day;
// - otherwise the largest integer, so the row is read and counted as it always was.
// SQLite's reading is trusted only where it reads the output as the count's parser does: a
// valid document without \u escapes (which could spell a key) and without a key given twice
// along the delivery's path (SQLite takes the first, the parser the last); a "sentAt" only in
// the plain shapes whose instant SQLite computes exactly. The count still checks every row it
// selects in full, so the key only ever leaves out rows that would not count.
#pragma once

#include <string>

namespace nuvra::domain::scheduled_tasks {

// The SQL expression, the same text in the index and in the count's selection.
const std::string& run_send_count_key();

}  // namespace nuvra::domain::scheduled_tasks
