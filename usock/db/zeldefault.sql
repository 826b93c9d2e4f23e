-- Base tables of a new gateway database (qmgateway). The daemon's version
-- ladder brings them up to date at every start and creates the others.
-- Texts are GBK; the daemons talk GB2312 over the connection.
-- No user rows: the admin user and the other factory rows come from the
-- factory reset, which takes the password from the installation settings.

CREATE TABLE IF NOT EXISTS t_version (
  version VARCHAR(10) NOT NULL,
  soft_version VARCHAR(10) NULL
) ENGINE=MyISAM DEFAULT CHARSET=gbk COLLATE=gbk_bin;

CREATE TABLE IF NOT EXISTS t_user_info (
  user_id VARCHAR(8) NOT NULL DEFAULT '',
  user_name VARCHAR(30) NOT NULL DEFAULT '',
  pwd VARCHAR(20) NOT NULL DEFAULT '',
  role INT NOT NULL DEFAULT 0,
  user_group VARCHAR(8) NOT NULL DEFAULT '',
  right_ids VARCHAR(200) NULL
) ENGINE=MyISAM DEFAULT CHARSET=gbk COLLATE=gbk_bin;

CREATE TABLE IF NOT EXISTS t_sys_param (
  seq INT NOT NULL DEFAULT 0,
  pause_monitor INT NOT NULL DEFAULT 0
) ENGINE=MyISAM DEFAULT CHARSET=gbk COLLATE=gbk_bin;

CREATE TABLE IF NOT EXISTS t_time_seg (
  seg_id VARCHAR(8) NOT NULL DEFAULT '',
  seg_name VARCHAR(30) NOT NULL DEFAULT '',
  starttime VARCHAR(20) NOT NULL DEFAULT '',
  endtime VARCHAR(20) NOT NULL DEFAULT '',
  remark VARCHAR(200) NULL
) ENGINE=MyISAM DEFAULT CHARSET=gbk COLLATE=gbk_bin;

CREATE TABLE IF NOT EXISTS t_terminal_list (
  id VARCHAR(8) NOT NULL DEFAULT '',
  host_name VARCHAR(30) NULL,
  ip VARCHAR(15) NOT NULL DEFAULT '',
  mac VARCHAR(20) NULL,
  ifbind INT NULL,
  need_client_con INT NULL,
  ftp_port INT NULL
) ENGINE=MyISAM DEFAULT CHARSET=gbk COLLATE=gbk_bin;

CREATE TABLE IF NOT EXISTS t_other_monitor_param (
  seq INT NOT NULL DEFAULT 0
) ENGINE=MyISAM DEFAULT CHARSET=gbk COLLATE=gbk_bin;

CREATE TABLE IF NOT EXISTS t_log_info (
  seq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  log_type VARCHAR(10) NULL DEFAULT '0',
  log_content VARCHAR(200) NULL DEFAULT '',
  oper_user_id VARCHAR(8) NULL DEFAULT '',
  oper_user_name VARCHAR(30) NULL DEFAULT '',
  oper_ip VARCHAR(15) NULL DEFAULT '',
  ftp_src_ip VARCHAR(15) NULL DEFAULT '',
  ftp_dst_ip VARCHAR(15) NULL DEFAULT '',
  ftp_file_name VARCHAR(100) NULL,
  ftp_up_or_down INT NULL DEFAULT 0,
  ftp_action INT NULL DEFAULT 0,
  connect_action INT NULL DEFAULT 0,
  log_datetime VARCHAR(20) NULL DEFAULT ''
) ENGINE=MyISAM DEFAULT CHARSET=gbk COLLATE=gbk_bin;

INSERT INTO t_sys_param (seq, pause_monitor)
  SELECT 0, 0 FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM t_sys_param);
INSERT INTO t_other_monitor_param (seq)
  SELECT 0 FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM t_other_monitor_param);
