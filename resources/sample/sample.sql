-- A small bookshop: authors, books, customers, orders and their lines, with a view of sales.
-- Rows are generated with recursive queries so the file stays short.
PRAGMA foreign_keys = ON;

CREATE TABLE authors (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    country TEXT NOT NULL,
    born INTEGER
);

CREATE TABLE genres (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE
);

CREATE TABLE books (
    id INTEGER PRIMARY KEY,
    title TEXT NOT NULL,
    author_id INTEGER NOT NULL REFERENCES authors(id) ON DELETE CASCADE,
    genre_id INTEGER NOT NULL REFERENCES genres(id),
    published INTEGER NOT NULL,
    price_cents INTEGER NOT NULL CHECK (price_cents > 0),
    stock INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE customers (
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    full_name TEXT NOT NULL,
    city TEXT NOT NULL,
    joined_at TEXT NOT NULL
);

CREATE TABLE orders (
    id INTEGER PRIMARY KEY,
    customer_id INTEGER NOT NULL REFERENCES customers(id) ON DELETE CASCADE,
    ordered_at TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'shipped', 'delivered', 'cancelled'))
);

CREATE TABLE order_items (
    order_id INTEGER NOT NULL REFERENCES orders(id) ON DELETE CASCADE,
    book_id INTEGER NOT NULL REFERENCES books(id),
    quantity INTEGER NOT NULL CHECK (quantity > 0),
    unit_price_cents INTEGER NOT NULL,
    PRIMARY KEY (order_id, book_id)
);

CREATE INDEX idx_books_author ON books(author_id);
CREATE INDEX idx_books_genre ON books(genre_id);
CREATE INDEX idx_orders_customer ON orders(customer_id);
CREATE INDEX idx_orders_ordered_at ON orders(ordered_at);
CREATE INDEX idx_order_items_book ON order_items(book_id);

INSERT INTO genres (id, name) VALUES
    (1, 'Fiction'), (2, 'Mystery'), (3, 'Science Fiction'), (4, 'Fantasy'), (5, 'History'),
    (6, 'Biography'), (7, 'Poetry'), (8, 'Science'), (9, 'Travel'), (10, 'Cooking');

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)
INSERT INTO authors (id, name, country, born)
SELECT i,
       (SELECT value FROM json_each('["Ada","Bruno","Clara","Dmitri","Elena","Farid","Greta","Hiro","Ines","Jonas","Keiko","Luis"]') WHERE key = i % 12)
         || ' ' ||
       (SELECT value FROM json_each('["Moreau","Nakamura","Okafor","Petrov","Quinn","Rossi","Silva","Tanaka","Underwood","Varga"]') WHERE key = i % 10),
       (SELECT value FROM json_each('["France","Japan","Nigeria","Russia","Ireland","Italy","Brazil","Canada","Hungary","Kenya","Spain","Norway"]') WHERE key = (i * 7) % 12),
       1920 + (i * 37) % 80
FROM n;

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)
INSERT INTO books (id, title, author_id, genre_id, published, price_cents, stock)
SELECT i,
       (SELECT value FROM json_each('["The Silent","A Distant","The Last","Beyond the","Under the","The Hidden","Letters from the","The Glass"]') WHERE key = i % 8)
         || ' ' ||
       (SELECT value FROM json_each('["River","Harbour","Garden","Mountain","Archive","Lantern","Orchard","Station","Island"]') WHERE key = (i * 5) % 9)
         || CASE WHEN i > 72 THEN ' ' || (i / 72 + 1) ELSE '' END,
       1 + (i * 13) % 120,
       1 + (i * 3) % 10,
       1950 + (i * 11) % 75,
       499 + (i * 97) % 3500,
       (i * 17) % 40
FROM n;

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 800)
INSERT INTO customers (id, email, full_name, city, joined_at)
SELECT i,
       'customer' || i || '@example.com',
       (SELECT value FROM json_each('["Alex","Sam","Jordan","Taylor","Morgan","Casey","Riley","Jamie","Avery","Quinn"]') WHERE key = i % 10)
         || ' ' ||
       (SELECT value FROM json_each('["Berg","Costa","Dahl","Evans","Fischer","Garcia","Hansen","Ivanova","Jensen"]') WHERE key = (i * 3) % 9),
       (SELECT value FROM json_each('["Lisbon","Osaka","Lagos","Dublin","Turin","Recife","Toronto","Budapest","Nairobi","Seville","Bergen"]') WHERE key = i % 11),
       date('2019-01-01', '+' || ((i * 3) % 1800) || ' days')
FROM n;

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500)
INSERT INTO orders (id, customer_id, ordered_at, status)
SELECT i,
       1 + (i * 31) % 800,
       datetime('2021-01-01', '+' || ((i * 7919) % 1460) || ' days', '+' || ((i * 13) % 86400) || ' seconds'),
       (SELECT value FROM json_each('["delivered","delivered","delivered","shipped","pending","cancelled"]') WHERE key = i % 6)
FROM n;

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500),
     k(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM k WHERE j < 2)
INSERT INTO order_items (order_id, book_id, quantity, unit_price_cents)
SELECT n.i, b.id, 1 + (n.i + k.j) % 3, b.price_cents
FROM n JOIN k ON k.j < 1 + n.i % 3
JOIN books b ON b.id = 1 + (n.i * 7 + k.j * 211) % 600;

CREATE VIEW book_sales AS
SELECT b.id AS book_id,
       b.title,
       a.name AS author,
       g.name AS genre,
       COALESCE(SUM(oi.quantity), 0) AS copies_sold,
       COALESCE(SUM(oi.quantity * oi.unit_price_cents), 0) / 100.0 AS revenue
FROM books b
JOIN authors a ON a.id = b.author_id
JOIN genres g ON g.id = b.genre_id
LEFT JOIN (SELECT oi.book_id, oi.quantity, oi.unit_price_cents
           FROM order_items oi JOIN orders o ON o.id = oi.order_id
           WHERE o.status <> 'cancelled') oi ON oi.book_id = b.id
GROUP BY b.id;
