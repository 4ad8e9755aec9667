-- What the two set-based balance references share, read before either of them
-- (reference_summary.sql, reference_summary_compat.sql): the fact table, the periods
-- of the run's year with their labels, each account's first balance row of a period
-- and the movement of each day. Run with the sqlite3 shell on the analysis database,
-- with the account set attached as acc, the system database as sys, and the run's
-- values in temp.run(begin_date, end_date, acc_id, year) (dates as stored texts).
CREATE TABLE IF NOT EXISTS Temp_Etl_GL_Sum (
  ID varchar(36), Date datetime, AccountTime varchar(8), Code_No varchar(15), cComCode varchar(4),
  DepartmentID varchar(30), CustomerID varchar(25), SupplierID varchar(25), EmployeeID varchar(25),
  cItem_id varchar(98), cItem_class varchar(4), mb decimal(18,6), mb_f decimal(18,6), CurrencyID varchar(8),
  md decimal(18,6), md_f decimal(18,6), mc decimal(18,6), mc_f decimal(18,6), me decimal(18,6),
  me_f decimal(18,6));

CREATE TEMP VIEW period_label AS
SELECT p.iid, p.dbegin, p.dend, p.iyear || '.' || printf('%02d', p.iid) AS label
FROM sys.ua_period p JOIN temp.run r ON p.cacc_id = r.acc_id AND p.iyear = r.year;

-- The side opposite to each account's own: a balance on it is made negative.
CREATE TEMP VIEW account_side AS
SELECT k.ccode, CASE WHEN coalesce(k.bproperty, 0) THEN '贷' ELSE '借' END AS own_side
FROM acc.code k;

-- The first balance row of each period of every account at the end of the chart,
-- signed; the reference picks the accounts it takes these rows for.
CREATE TEMP VIEW first_balance AS
SELECT s.ccode, s.iperiod,
       CASE WHEN s.cbegind_c = sd.own_side THEN -s.mb ELSE s.mb END AS mb,
       CASE WHEN s.cbegind_c = sd.own_side THEN -s.mb_f ELSE s.mb_f END AS mb_f
FROM acc.code k JOIN acc.gl_accsum s ON s.ccode = k.ccode JOIN temp.account_side sd ON sd.ccode = k.ccode
WHERE k.bend = 1
  AND s.rowid = (SELECT min(rowid) FROM acc.gl_accsum f WHERE f.ccode = k.ccode AND f.iperiod = s.iperiod);

-- Movement: posted, non-void voucher lines of the range grouped per account,
-- currency name, day and dimensions, with the day's period label and the account's
-- currency code; foreign sums only with a currency name; groups whose amounts are
-- all zero are skipped. Lines of periods 1 to 12 only, or (when
-- temp.movement_rule.after_start_any_period) on days after the start any period.
-- The reference sets temp.account_currency and temp.movement_rule before using it.
CREATE TEMP VIEW movement AS
SELECT g.ccode, g.dbill_date, p.label, coalesce(cur.code, '') AS code, g.cdept_id, g.cperson_id, g.ccus_id,
       g.csup_id, g.citem_id, g.citem_class, g.md, g.md_f, g.mc, g.mc_f
FROM (
  SELECT v.ccode, v.dbill_date, v.cdept_id, v.cperson_id, v.ccus_id, v.csup_id, v.citem_id, v.citem_class,
         sum(v.md) AS md, sum(v.mc) AS mc,
         CASE WHEN coalesce(v.cexch_name, '') = '' THEN 0 ELSE sum(v.md_f) END AS md_f,
         CASE WHEN coalesce(v.cexch_name, '') = '' THEN 0 ELSE sum(v.mc_f) END AS mc_f
  FROM acc.gl_accvouch v
  -- one pass over the lines: constants for the range, and no index on the period
  -- (the line key's index would cost a look-up per line)
  WHERE v.dbill_date >= (SELECT begin_date FROM temp.run) AND v.dbill_date <= (SELECT end_date FROM temp.run)
    AND v.ibook = 1 AND (v.iflag IS NULL OR v.iflag = 2)
    AND ((+v.iperiod >= 1 AND +v.iperiod <= 12)
         OR ((SELECT after_start_any_period FROM temp.movement_rule)
             AND v.dbill_date > (SELECT begin_date FROM temp.run)))
  GROUP BY v.ccode, v.cexch_name, v.dbill_date, v.cdept_id, v.cperson_id, v.ccus_id, v.csup_id, v.citem_id,
           v.citem_class
) AS g
LEFT JOIN temp.period_label p ON p.dbegin <= g.dbill_date AND p.dend >= g.dbill_date
LEFT JOIN temp.account_currency cur ON cur.ccode = g.ccode
WHERE round(g.md, 4) <> 0 OR round(g.mc, 4) <> 0 OR round(g.md_f, 4) <> 0 OR round(g.mc_f, 4) <> 0;
