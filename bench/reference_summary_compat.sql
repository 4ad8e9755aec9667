-- Set-based reference for the compatibility edition's balance run over a range that
-- starts on the first day of the fiscal year (not a backfill run there): the opening
-- rows of the start period, dated the start day, in GLJSC_Temp; the movement rows of
-- every day of the range, without dimension columns, in Temp_Etl_GL_Sum. The
-- extraction starts each run with fresh working amounts, so its opening rows reach
-- GLJSC_Temp only. The bench captures GLJSC_Temp's rows in bench_gljsc before the
-- run drops the table; here they go straight to bench_gljsc. One statement per stage.
-- Run with the sqlite3 shell on the analysis database, with the account set attached
-- as acc, the system database as sys, and the run's values in
-- temp.run(begin_date, end_date, acc_id, year) (dates as stored texts).
CREATE TABLE IF NOT EXISTS Temp_Etl_GL_Sum (
  ID varchar(36), Date datetime, AccountTime varchar(8), Code_No varchar(15), cComCode varchar(4),
  DepartmentID varchar(30), CustomerID varchar(25), SupplierID varchar(25), EmployeeID varchar(25),
  cItem_id varchar(98), cItem_class varchar(4), mb decimal(18,6), mb_f decimal(18,6), CurrencyID varchar(8),
  md decimal(18,6), md_f decimal(18,6), mc decimal(18,6), mc_f decimal(18,6), me decimal(18,6),
  me_f decimal(18,6));
CREATE TABLE IF NOT EXISTS bench_gljsc AS SELECT * FROM Temp_Etl_GL_Sum WHERE 0;

-- The currency code of every account: its currency's code, the home currency's for
-- an account without one; this edition never falls back to the account set's own.
CREATE TEMP VIEW account_currency AS
SELECT k.ccode,
       coalesce(CASE WHEN coalesce(k.cexch_name, '') = ''
                     THEN (SELECT cexch_code FROM acc.foreigncurrency WHERE iotherused = -1)
                     ELSE (SELECT cexch_code FROM acc.foreigncurrency f WHERE f.cexch_name = k.cexch_name)
                END, '') AS code
FROM acc.code k;

CREATE TEMP VIEW period_label AS
SELECT p.iid, p.dbegin, p.dend, p.iyear || '.' || printf('%02d', p.iid) AS label
FROM sys.ua_period p JOIN temp.run r ON p.cacc_id = r.acc_id AND p.iyear = r.year;

CREATE TEMP VIEW start_period AS
SELECT p.iid, p.label, r.begin_date
FROM temp.period_label p, temp.run r
WHERE p.dbegin <= r.begin_date AND p.dend >= r.begin_date;

-- Opening rows of every account at the end of the chart, dated the start day: an
-- account broken down by a standard dimension has one row per balance row of the
-- start period, with its codes as stored; any other account its first balance row.
-- A balance on the side opposite to the account's own is made negative, and the
-- opening amount is also the closing one.
INSERT INTO bench_gljsc (Code_No, Date, AccountTime, CurrencyID, DepartmentID, EmployeeID, CustomerID,
                         SupplierID, cItem_id, cItem_class, mb, mb_f, me, me_f)
SELECT o.Code_No, sp.begin_date, sp.label, coalesce(cur.code, ''), dept, person, cus, sup, item_id, item_class,
       o.mb, o.mb_f, o.mb, o.mb_f
FROM temp.start_period sp
JOIN (
  SELECT a.ccode AS Code_No, coalesce(a.cDept_id, '') AS dept, coalesce(a.cPerson_id, '') AS person,
         coalesce(a.cCus_id, '') AS cus, coalesce(a.cSup_id, '') AS sup,
         coalesce(a.cItem_class, '') || coalesce(a.cItem_id, '') AS item_id, coalesce(a.cItem_class, '') AS item_class,
         CASE WHEN a.cbegind_c = CASE WHEN coalesce(k.bproperty, 0) THEN '贷' ELSE '借' END THEN -a.mb ELSE a.mb END AS mb,
         CASE WHEN a.cbegind_c = CASE WHEN coalesce(k.bproperty, 0) THEN '贷' ELSE '借' END THEN -a.mb_f ELSE a.mb_f END
           AS mb_f,
         a.iperiod
  FROM acc.code k JOIN acc.gl_accass a ON a.ccode = k.ccode
  WHERE k.bend = 1
    AND (coalesce(k.bperson, 0) OR coalesce(k.bcus, 0) OR coalesce(k.bsup, 0) OR coalesce(k.bdept, 0)
         OR coalesce(k.bitem, 0))
  UNION ALL
  SELECT s.ccode, NULL, NULL, NULL, NULL, NULL, NULL,
         CASE WHEN s.cbegind_c = CASE WHEN coalesce(k.bproperty, 0) THEN '贷' ELSE '借' END THEN -s.mb ELSE s.mb END,
         CASE WHEN s.cbegind_c = CASE WHEN coalesce(k.bproperty, 0) THEN '贷' ELSE '借' END THEN -s.mb_f ELSE s.mb_f END,
         s.iperiod
  FROM acc.code k JOIN acc.gl_accsum s ON s.ccode = k.ccode
  WHERE k.bend = 1
    AND s.rowid = (SELECT min(rowid) FROM acc.gl_accsum f WHERE f.ccode = k.ccode AND f.iperiod = s.iperiod)
    AND NOT (coalesce(k.bperson, 0) OR coalesce(k.bcus, 0) OR coalesce(k.bsup, 0) OR coalesce(k.bdept, 0)
             OR coalesce(k.bitem, 0))
) AS o ON o.iperiod = sp.iid
LEFT JOIN temp.account_currency cur ON cur.ccode = o.Code_No;

-- Movement rows: posted, non-void voucher lines of each day of the range grouped per
-- account, currency name and dimensions (the start day only within periods 1 to 12),
-- without dimension columns; foreign sums only with a currency name; groups whose
-- amounts are all zero are skipped.
INSERT INTO Temp_Etl_GL_Sum (Code_No, Date, AccountTime, CurrencyID, mb, mb_f, md, md_f, mc, mc_f, me, me_f)
SELECT g.ccode, g.dbill_date, p.label, coalesce(cur.code, ''), 0, 0, g.md, g.md_f, g.mc, g.mc_f, 0, 0
FROM (
  SELECT v.ccode, v.dbill_date,
         sum(v.md) AS md, sum(v.mc) AS mc,
         CASE WHEN coalesce(v.cexch_name, '') = '' THEN 0 ELSE sum(v.md_f) END AS md_f,
         CASE WHEN coalesce(v.cexch_name, '') = '' THEN 0 ELSE sum(v.mc_f) END AS mc_f
  FROM acc.gl_accvouch v
  WHERE v.dbill_date >= (SELECT begin_date FROM temp.run) AND v.dbill_date <= (SELECT end_date FROM temp.run)
    AND v.ibook = 1 AND (v.iflag IS NULL OR v.iflag = 2)
    AND (v.dbill_date > (SELECT begin_date FROM temp.run) OR (+v.iperiod >= 1 AND +v.iperiod <= 12))
  GROUP BY v.ccode, v.cexch_name, v.dbill_date, v.cdept_id, v.cperson_id, v.ccus_id, v.csup_id, v.citem_id,
           v.citem_class
) AS g
LEFT JOIN temp.period_label p ON p.dbegin <= g.dbill_date AND p.dend >= g.dbill_date
LEFT JOIN temp.account_currency cur ON cur.ccode = g.ccode
WHERE round(g.md, 4) <> 0 OR round(g.mc, 4) <> 0 OR round(g.md_f, 4) <> 0 OR round(g.mc_f, 4) <> 0;
