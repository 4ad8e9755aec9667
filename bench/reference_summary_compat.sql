-- Set-based reference for the compatibility edition's balance run over a range that
-- starts on the first day of the fiscal year (not a backfill run there): the opening
-- rows of the start period, dated the start day, in GLJSC_Temp; the movement rows of
-- every day of the range, without dimension columns, in Temp_Etl_GL_Sum. The
-- extraction starts each run with fresh working amounts, so its opening rows reach
-- GLJSC_Temp only. The bench captures GLJSC_Temp's rows in bench_gljsc before the
-- run drops the table; here they go straight to bench_gljsc. One statement per stage.
-- Read after reference_summary_common.sql, in the same sqlite3 shell.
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

CREATE TEMP TABLE movement_rule AS SELECT 1 AS after_start_any_period;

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
         CASE WHEN a.cbegind_c = sd.own_side THEN -a.mb ELSE a.mb END AS mb,
         CASE WHEN a.cbegind_c = sd.own_side THEN -a.mb_f ELSE a.mb_f END AS mb_f,
         a.iperiod
  FROM acc.code k JOIN acc.gl_accass a ON a.ccode = k.ccode JOIN temp.account_side sd ON sd.ccode = k.ccode
  WHERE k.bend = 1
    AND (coalesce(k.bperson, 0) OR coalesce(k.bcus, 0) OR coalesce(k.bsup, 0) OR coalesce(k.bdept, 0)
         OR coalesce(k.bitem, 0))
  UNION ALL
  SELECT b.ccode, NULL, NULL, NULL, NULL, NULL, NULL, b.mb, b.mb_f, b.iperiod
  FROM acc.code k JOIN temp.first_balance b ON b.ccode = k.ccode
  WHERE NOT (coalesce(k.bperson, 0) OR coalesce(k.bcus, 0) OR coalesce(k.bsup, 0) OR coalesce(k.bdept, 0)
             OR coalesce(k.bitem, 0))
) AS o ON o.iperiod = sp.iid
LEFT JOIN temp.account_currency cur ON cur.ccode = o.Code_No;

-- Movement rows of each day of the range (the start day only within periods 1 to
-- 12), without dimension columns.
INSERT INTO Temp_Etl_GL_Sum (Code_No, Date, AccountTime, CurrencyID, mb, mb_f, md, md_f, mc, mc_f, me, me_f)
SELECT ccode, dbill_date, label, code, 0, 0, md, md_f, mc, mc_f, 0, 0
FROM temp.movement;
