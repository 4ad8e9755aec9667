-- Set-based reference for a backfill balance run whose range starts on the general
-- ledger's start date, in a ledger started in period 1: the opening rows of period 1
-- and the daily movement rows of the range, as the extraction leaves them in
-- Temp_Etl_GL_Sum (no cumulative rows in such a ledger). One statement per stage.
-- Read after reference_summary_common.sql, in the same sqlite3 shell.
-- The currency code of every account: its currency's code, the home currency's for
-- an account without one, the account set's own when neither is found.
CREATE TEMP VIEW account_currency AS
SELECT k.ccode,
       coalesce(nullif(CASE WHEN coalesce(k.cexch_name, '') = ''
                            THEN (SELECT cexch_code FROM acc.foreigncurrency WHERE iotherused = -1)
                            ELSE (SELECT cexch_code FROM acc.foreigncurrency f WHERE f.cexch_name = k.cexch_name)
                       END, ''),
                (SELECT a.cCurCode FROM sys.UA_Account a, temp.run r WHERE a.cacc_id = r.acc_id AND a.iyear = r.year),
                '') AS code
FROM acc.code k;

CREATE TEMP TABLE movement_rule AS SELECT 0 AS after_start_any_period;

-- Opening rows, dated the first day of period 1: broken-down accounts (a standard
-- dimension, or a user-defined one other than 4 and 6) by dimension combination with
-- their stored sign; other accounts from their first balance row of the period, a
-- balance on the side opposite to the account's own made negative.
INSERT INTO Temp_Etl_GL_Sum (Code_No, Date, AccountTime, CurrencyID, DepartmentID, EmployeeID, CustomerID,
                             SupplierID, cItem_id, cItem_class, mb, mb_f, md, md_f, mc, mc_f)
SELECT Code_No, first.dbegin, first.label, cur.code, dept, person, cus, sup, item_id, item_class, mb, mb_f, 0, 0, 0, 0
FROM (SELECT iid, dbegin, label FROM temp.period_label WHERE iid = 1) AS first
JOIN (
  SELECT k.ccode AS account, m.ccode AS Code_No, coalesce(m.cDept_id, '') AS dept, coalesce(m.cPerson_id, '') AS person,
         coalesce(m.cCus_id, '') AS cus, coalesce(m.cSup_id, '') AS sup,
         coalesce(m.cItem_Class, '') || coalesce(m.cItem_id, '') AS item_id, coalesce(m.cItem_Class, '') AS item_class,
         sum(m.mb) AS mb, sum(m.mb_f) AS mb_f, m.iperiod
  FROM acc.code k JOIN acc.GL_AccMultiAss m ON m.ccode = k.ccode
  WHERE k.bend = 1
    AND (coalesce(k.bperson, 0) OR coalesce(k.bcus, 0) OR coalesce(k.bsup, 0) OR coalesce(k.bdept, 0)
         OR coalesce(k.bitem, 0) OR coalesce(k.bcDefine1, 0) OR coalesce(k.bcDefine2, 0) OR coalesce(k.bcDefine3, 0)
         OR coalesce(k.bcDefine5, 0) OR coalesce(k.bcDefine7, 0) OR coalesce(k.bcDefine8, 0)
         OR coalesce(k.bcDefine9, 0) OR coalesce(k.bcDefine10, 0) OR coalesce(k.bcDefine11, 0)
         OR coalesce(k.bcDefine12, 0) OR coalesce(k.bcDefine13, 0) OR coalesce(k.bcDefine14, 0)
         OR coalesce(k.bcDefine15, 0) OR coalesce(k.bcDefine16, 0))
  GROUP BY k.rowid, m.iperiod, m.ccode, m.cDept_id, m.cPerson_id, m.cCus_id, m.cSup_id, m.cItem_Class, m.cItem_id
  UNION ALL
  SELECT b.ccode, b.ccode, NULL, NULL, NULL, NULL, NULL, NULL, b.mb, b.mb_f, b.iperiod
  FROM acc.code k JOIN temp.first_balance b ON b.ccode = k.ccode
  WHERE NOT (coalesce(k.bperson, 0) OR coalesce(k.bcus, 0) OR coalesce(k.bsup, 0) OR coalesce(k.bdept, 0)
         OR coalesce(k.bitem, 0) OR coalesce(k.bcDefine1, 0) OR coalesce(k.bcDefine2, 0) OR coalesce(k.bcDefine3, 0)
         OR coalesce(k.bcDefine5, 0) OR coalesce(k.bcDefine7, 0) OR coalesce(k.bcDefine8, 0)
         OR coalesce(k.bcDefine9, 0) OR coalesce(k.bcDefine10, 0) OR coalesce(k.bcDefine11, 0)
         OR coalesce(k.bcDefine12, 0) OR coalesce(k.bcDefine13, 0) OR coalesce(k.bcDefine14, 0)
         OR coalesce(k.bcDefine15, 0) OR coalesce(k.bcDefine16, 0))
) AS o ON o.iperiod = first.iid
LEFT JOIN temp.account_currency cur ON cur.ccode = o.Code_No;

-- Movement rows of the range (periods 1 to 12), dimensions trimmed, NULL as empty
-- text.
INSERT INTO Temp_Etl_GL_Sum (Code_No, Date, AccountTime, CurrencyID, DepartmentID, CustomerID, SupplierID,
                             EmployeeID, cItem_id, cItem_class, mb, mb_f, md, md_f, mc, mc_f, me, me_f)
SELECT ccode, dbill_date, label, code, trim(coalesce(cdept_id, '')), trim(coalesce(ccus_id, '')),
       trim(coalesce(csup_id, '')), trim(coalesce(cperson_id, '')),
       trim(coalesce(citem_class, '')) || trim(coalesce(citem_id, '')), trim(coalesce(citem_class, '')),
       0, 0, md, md_f, mc, mc_f, 0, 0
FROM temp.movement;
