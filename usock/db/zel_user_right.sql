-- Rights of the management users, imported by the schema update of 1.04/1.05.
-- The admin user may use every page of the management front end.
UPDATE t_user_info
   SET right_ids = '1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;'
 WHERE LOWER(user_name) = 'admin';
